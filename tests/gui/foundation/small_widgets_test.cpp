/*
 * GoogleTest cases for a handful of small Qt widgets: a label that wraps and elides long text, a
 * spin box that shows values in scientific notation and steps by powers of ten, two event filters,
 * and a flow layout that wraps items onto new lines. Every widget needs the shared application
 * from test::testApplication(), so each test, the fixture and FlowRow obtain it before building
 * any widget. Helpers drive the widgets through real key, wheel and resize handling rather than
 * calling setters, so validators, event filters and parent propagation all take part.
 */
#include "gui/foundation/elided_label.h"
#include "gui/foundation/event_filters.h"
#include "gui/foundation/flow_layout.h"
#include "gui/foundation/scientific_double_spin_box.h"
#include "support/test_application.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtTest/qtestspontaneevent.h>

#include <gtest/gtest.h>

#include <cmath>

namespace tavro::gui {
namespace {

// Long enough that at 150 pixels it runs past three lines, which forces the ellipsis on the third.
const QString kSentence = QStringLiteral(
    "The reference image and every deformed image must have the same size and bit depth before the "
    "correlation can start");

// Resize events reach only a shown widget; hidden ones get theirs when shown.
QStringList linesAtWidth(ElidedLabel& label, int width) {
    label.show();
    label.resize(width, 60);
    // The label's text holds the laid-out lines joined by newlines, so splitting gives one entry
    // per shown line.
    return label.text().split(QLatin1Char('\n'));
}

// The room left for text, which can go negative: at width 15 with margins of 10 and 10 it is -5.
int availableWidth(const ElidedLabel& label) {
    return label.width() - label.contentsMargins().left() - label.contentsMargins().right();
}

// A wheel notch delivered as the window system would, so that Qt passes an
// unaccepted one on to the parents.
void sendWheel(QWidget& target) {
    const QPointF centre = QRectF(target.rect()).center();
    // The delta (0, 120) is one upward notch; the pixel delta stays empty.
    QWheelEvent wheel(centre, target.mapToGlobal(centre), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&wheel);
    // Going through notify rather than calling wheelEvent lets event filters run and an ignored
    // event travel up to the parent.
    qApp->notify(&target, &wheel);
}

// Accepting stops the event here, so wheels counts exactly the notches passed up from its
// children.
class WheelCounter : public QWidget {
public:
    int wheels = 0;

protected:
    void wheelEvent(QWheelEvent* event) override {
        ++wheels;
        event->accept();
    }
};

class ScientificSpinBox : public ::testing::Test {
protected:
    // Invalid text falls back to the current value, so the tests below expect 1e-6 after "abc".
    ScientificSpinBox() {
        box.setRange(1e-12, 1.0);
        box.setValue(1e-6);
    }

    QLineEdit* edit() { return box.findChild<QLineEdit*>(); }

    // Clearing first and typing one key at a time sends every prefix through the box's validator,
    // as a user would.
    void type(const QString& text) {
        edit()->selectAll();
        QTest::keyClick(edit(), Qt::Key_Backspace);
        QTest::keyClicks(edit(), text);
    }

    void commit() { QTest::keyClick(edit(), Qt::Key_Return); }

    // Declared before the box, which needs the application.
    QApplication& app = test::testApplication();
    ScientificDoubleSpinBox box;
};

TEST(ElidedLabel, ShowsTheTextUnchangedWhenItFitsOrThereIsNoRoom) {
    test::testApplication();
    ElidedLabel label(QStringLiteral("Short text"));
    // "Short text" does not fit in 40 pixels, so it wraps onto two lines and the tooltip carries
    // the whole text; at 200 it fits and the tooltip is cleared.
    EXPECT_EQ(linesAtWidth(label, 40).size(), 2);
    EXPECT_EQ(label.toolTip(), QStringLiteral("Short text"));
    EXPECT_EQ(linesAtWidth(label, 200), QStringList{QStringLiteral("Short text")});
    EXPECT_TRUE(label.toolTip().isEmpty());

    label.setText(kSentence);
    label.setContentsMargins(10, 0, 10, 0);
    // Margins of 10 and 10 leave no room at width 15; the text must then stay untouched rather
    // than collapse to nothing.
    linesAtWidth(label, 15);
    EXPECT_EQ(label.text(), kSentence);
}

TEST(ElidedLabel, LongSentenceWrapsAtSpacesOntoThreeLinesEndingInAnEllipsis) {
    test::testApplication();
    ElidedLabel label(kSentence);
    const QStringList lines = linesAtWidth(label, 150);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[2].endsWith(QChar(0x2026))) << lines[2].toStdString();
    const QFontMetrics metrics = label.fontMetrics();
    for (const QString& line : lines)
        EXPECT_LE(metrics.horizontalAdvance(line), availableWidth(label)) << line.toStdString();
    // Whole words, as many as fit: the next word would not have fitted on the first line.
    EXPECT_TRUE(kSentence.startsWith(lines[0] + QLatin1Char(' ') + lines[1] + QLatin1Char(' ')));
    // The text after the first line and its separating space; nextWord is the word that would have
    // started the first line's continuation.
    const QString afterFirst = kSentence.mid(lines[0].size() + 1);
    const QString nextWord = afterFirst.left(afterFirst.indexOf(QLatin1Char(' ')));
    EXPECT_GT(metrics.horizontalAdvance(lines[0] + QLatin1Char(' ') + nextWord), availableWidth(label));
    EXPECT_EQ(label.toolTip(), kSentence);
}

TEST(ElidedLabel, SingleLongWordIsCutWhereItStopsFitting) {
    test::testApplication();
    // 104 letters with no space, so the label has no word boundary and must cut mid-word.
    const QString word = QStringLiteral("abcdefghijklmnopqrstuvwxyz").repeated(4);
    ElidedLabel label(word);
    const QStringList lines = linesAtWidth(label, 80);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(word.startsWith(lines[0] + lines[1]));
    const QFontMetrics metrics = label.fontMetrics();
    for (int i = 0; i < 2; ++i) {
        // rest starts where line i starts; adding one more character than line i holds must
        // overflow, proving the cut came as late as possible.
        const QString rest = word.mid(i == 0 ? 0 : lines[0].size());
        EXPECT_LE(metrics.horizontalAdvance(lines[i]), availableWidth(label));
        EXPECT_GT(metrics.horizontalAdvance(rest.left(lines[i].size() + 1)), availableWidth(label));
    }
}

TEST(ElidedLabel, NeverSplitsASurrogatePair) {
    test::testApplication();
    // Each repeated character takes two UTF-16 units, so clefs.left(2) is one whole character.
    const QString clefs = QString::fromUtf8("\xF0\x9D\x84\x9E").repeated(6);
    ElidedLabel label(clefs);
    label.setContentsMargins(0, 0, 0, 0);
    // Nothing fits in one pixel: each of the first two lines takes one whole
    // character and not even the ellipsis fits on the third.
    EXPECT_EQ(linesAtWidth(label, 1), (QStringList{clefs.left(2), clefs.left(2), QString()}));
}

TEST_F(ScientificSpinBox, ShowsValuesAsMantissaAndPowerOfTen) {
    // Values as tiny as 1e-16 print as "0". The mantissa keeps up to three significant digits:
    // 123456 becomes 1.23e5, while 9.99999e-7 rounds its mantissa up to 10 and keeps the exponent,
    // giving "10e-7".
    EXPECT_EQ(box.textFromValue(0.0), QStringLiteral("0"));
    EXPECT_EQ(box.textFromValue(1e-16), QStringLiteral("0"));
    EXPECT_EQ(box.textFromValue(123456.0), QStringLiteral("1.23e5"));
    EXPECT_EQ(box.textFromValue(9.99999e-7), QStringLiteral("10e-7"));
    EXPECT_EQ(box.textFromValue(2.5e-6), QStringLiteral("2.5e-6"));
    EXPECT_EQ(box.textFromValue(-4.0), QStringLiteral("-4e0"));
    EXPECT_EQ(box.textFromValue(1.23456e-5), QStringLiteral("1.23e-5"));
    // log10 of a power of ten may land a hair below it; the text must not read "10e-4".
    for (int exponent = -15; exponent <= 15; ++exponent)
        EXPECT_EQ(box.textFromValue(std::pow(10.0, exponent)), QStringLiteral("1e%1").arg(exponent));
}

TEST_F(ScientificSpinBox, ReadsCLocaleNumbersWhateverTheLocale) {
    // German writes a decimal comma, yet the box still reads "2.5E3" in C notation and rejects
    // "0,5", falling back to the current 1e-6.
    box.setLocale(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_DOUBLE_EQ(box.valueFromText(QStringLiteral("2.5E3")), 2500.0);
    EXPECT_DOUBLE_EQ(box.valueFromText(QStringLiteral("0.001")), 0.001);
    EXPECT_DOUBLE_EQ(box.valueFromText(QStringLiteral("abc")), 1e-6);
    EXPECT_DOUBLE_EQ(box.valueFromText(QStringLiteral("0,5")), 1e-6);
}

TEST_F(ScientificSpinBox, EveryPrefixOfASmallValueCanBeTyped) {
    // "0" and "0.00" lie below the minimum 1e-12 on the way to "0.001".
    const QString target = QStringLiteral("0.001");
    int pos = 0;
    for (int n = 0; n < target.size(); ++n) {
        QString prefix = target.left(n);
        // Each prefix of "0.001", even the empty one, must be Intermediate rather than Invalid, or
        // typing would be blocked partway.
        EXPECT_EQ(box.validate(prefix, pos), QValidator::Intermediate) << prefix.toStdString();
    }
    QString text = QStringLiteral("abc");
    EXPECT_EQ(box.validate(text, pos), QValidator::Intermediate);

    type(target);
    EXPECT_EQ(edit()->text(), target);
    commit();
    EXPECT_DOUBLE_EQ(box.value(), 0.001);
    // The committed value is shown again in the box's own notation.
    EXPECT_EQ(box.text(), QStringLiteral("1e-3"));
}

TEST_F(ScientificSpinBox, OutOfRangeTextIsClampedWhenCommitted) {
    // 5 clamps to the maximum 1.0 and 1e-20 to the minimum 1e-12; "abc" then keeps the last value.
    type(QStringLiteral("5"));
    commit();
    EXPECT_DOUBLE_EQ(box.value(), 1.0);
    type(QStringLiteral("1e-20"));
    commit();
    EXPECT_DOUBLE_EQ(box.value(), 1e-12);
    type(QStringLiteral("abc"));
    commit();
    EXPECT_DOUBLE_EQ(box.value(), 1e-12);
}

TEST_F(ScientificSpinBox, StepsMultiplyOrDivideByTenWithinTheRange) {
    // Each step multiplies by ten: 1e-6 goes to 1e-5 and back down to 1e-7.
    box.stepBy(1);
    EXPECT_DOUBLE_EQ(box.value(), 1e-5);
    EXPECT_EQ(box.text(), QStringLiteral("1e-5"));
    box.setValue(1e-6);
    box.stepBy(-1);
    EXPECT_DOUBLE_EQ(box.value(), 1e-7);
    box.setValue(1.0);
    // Already at the maximum 1.0, a step up stays there.
    box.stepBy(1);
    EXPECT_DOUBLE_EQ(box.value(), 1.0);
    box.setValue(1e-11);
    // Three steps down from 1e-11 would reach 1e-14, which clamps to 1e-12.
    box.stepBy(-3);
    EXPECT_DOUBLE_EQ(box.value(), 1e-12);
}

TEST_F(ScientificSpinBox, ArrowKeyCommitsPendingTextBeforeStepping) {
    QTest::keyClick(edit(), Qt::Key_Up);
    EXPECT_DOUBLE_EQ(box.value(), 1e-5);
    type(QStringLiteral("50"));
    QTest::keyClick(edit(), Qt::Key_Down);
    // Stepping down from 1e-5 would give 1e-6; 1.0 is the top of the range and comes only from the
    // typed 50.
    EXPECT_DOUBLE_EQ(box.value(), 1.0);
}

TEST(VisibleWhenEnabledFilter, WidgetIsVisibleExactlyWhileEnabled) {
    test::testApplication();
    QWidget window;
    auto* stop = new QPushButton(QStringLiteral("Stop"));
    (new QVBoxLayout(&window))->addWidget(stop);
    VisibleWhenEnabledFilter filter;
    stop->installEventFilter(&filter);
    stop->setEnabled(false);
    // Hidden and disabled before the window is shown, so the later show comes from the filter
    // alone.
    stop->hide();
    window.show();
    stop->setEnabled(true);
    EXPECT_TRUE(stop->isVisible());
    stop->setEnabled(false);
    EXPECT_FALSE(stop->isVisible());
}

TEST(WheelEventFilter, WheelGoesToTheParentPanelInsteadOfTheControl) {
    test::testApplication();
    WheelCounter panel;
    auto* spin = new QSpinBox(&panel);
    spin->setValue(5);
    auto* combo = new QComboBox(&panel);
    combo->addItems({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    combo->setCurrentIndex(1);
    panel.show();
    // The same event changes an unwatched control, so the test event is effective.
    sendWheel(*spin);
    ASSERT_EQ(spin->value(), 6);

    WheelEventFilter filter;
    spin->installEventFilter(&filter);
    combo->installEventFilter(&filter);
    // Even the focused control must pass the wheel on.
    spin->setFocus();
    sendWheel(*spin);
    sendWheel(*combo);
    EXPECT_EQ(spin->value(), 6);
    EXPECT_EQ(combo->currentIndex(), 1);
    // Both notches reach the panel, and the controls keep their values.
    EXPECT_EQ(panel.wheels, 2);
    QTest::keyClick(spin, Qt::Key_Up);
    // The filter leaves keys alone, so the arrow still steps 6 to 7.
    EXPECT_EQ(spin->value(), 7);
}

}  // namespace
namespace {

// Three fixed 50 x 20 items in a row with 4 pixels between them.
struct FlowRow {
    QWidget host;
    FlowLayout* layout = nullptr;
    QList<QWidget*> items;

    // The comma expression makes sure the application exists before host, the first member, is
    // built.
    explicit FlowRow(FlowLayout::RowPlacement placement) : host((test::testApplication(), nullptr)) {
        layout = new FlowLayout(&host, placement, 4);
        for (int i = 0; i < 3; ++i) {
            auto* item = new QWidget(&host);
            item->setFixedSize(50, 20);
            layout->addWidget(item);
            items.append(item);
        }
    }

    void layOut(int width) {
        // Resizing to the height the layout asks for, then applying the geometry directly, places
        // the items without waiting for a layout pass.
        host.resize(width, layout->heightForWidth(width));
        layout->setGeometry(host.rect());
    }
};

}  // namespace

TEST(FlowLayout, ARowTooWideContinuesOnTheNextLine) {
    FlowRow row(FlowLayout::RowPlacement::Left);
    // One line takes 3 × 50 + 2 × 4 = 158 pixels; one pixel less wraps to two lines, 20 + 4 + 20 =
    // 44, and at 50 each item has a line, 68.
    EXPECT_EQ(row.layout->sizeHint(), QSize(158, 20));
    EXPECT_EQ(row.layout->minimumSize(), QSize(50, 20)) << "one item a line at the narrowest";
    EXPECT_EQ(row.layout->heightForWidth(158), 20);
    EXPECT_EQ(row.layout->heightForWidth(157), 44);
    EXPECT_EQ(row.layout->heightForWidth(50), 68);

    row.layOut(120);
    EXPECT_EQ(row.items[0]->geometry(), QRect(0, 0, 50, 20));
    EXPECT_EQ(row.items[1]->geometry(), QRect(54, 0, 50, 20));
    // At 120 the first two items end at 104; the third would end at 158, so it moves to y = 20 +
    // 4.
    EXPECT_EQ(row.items[2]->geometry(), QRect(0, 24, 50, 20));
    for (const QWidget* item : row.items)
        EXPECT_LE(item->geometry().right(), 119);

    row.items[1]->hide();
    // With the middle item hidden the other two span 104 and fit on one line.
    EXPECT_EQ(row.layout->heightForWidth(120), 20) << "a hidden item takes no room";
}

TEST(FlowLayout, LinesAreCentredOrEndWithTheLastItemAtTheRight) {
    FlowRow centred(FlowLayout::RowPlacement::Centre);
    centred.layOut(200);
    // Spare width 200 − 158 = 42, half of it 21; the third item sits at 21 + 2 × 54 = 129.
    EXPECT_EQ(centred.items[0]->x(), 21);
    EXPECT_EQ(centred.items[2]->x(), 129);
    centred.layOut(110);
    // At 110 the first line spans 104 with 6 spare, so it starts at 3; the second holds one item
    // with 60 spare, so it starts at 30.
    EXPECT_EQ(centred.items[0]->x(), 3);
    EXPECT_EQ(centred.items[2]->geometry(), QRect(30, 24, 50, 20));

    FlowRow last(FlowLayout::RowPlacement::LastToRight);
    last.layOut(200);
    EXPECT_EQ(last.items[1]->x(), 54);
    // The last item ends at the right edge: 200 − 50 = 150.
    EXPECT_EQ(last.items[2]->x(), 150) << "as after a stretch";
    last.layOut(110);
    EXPECT_EQ(last.items[2]->x(), 0) << "alone on its line";
}

// Two columns side by side share the line; too narrow, each takes a line of
// its own at the full width.
TEST(FlowLayout, FilledLinesShareTheirSpareWidthAndAlignTheirItemsAtTheTop) {
    test::testApplication();
    QWidget host;
    auto* layout = new FlowLayout(&host, FlowLayout::RowPlacement::Fill, 4);
    auto* shorter = new QWidget(&host);
    shorter->setMinimumSize(50, 20);
    auto* taller = new QWidget(&host);
    taller->setMinimumSize(60, 30);
    layout->addWidget(shorter);
    layout->addWidget(taller);
    const auto layOut = [&](int width) {
        host.resize(width, layout->heightForWidth(width));
        layout->setGeometry(host.rect());
    };
    layOut(125);
    // Minimum widths plus spacing take 50 + 4 + 60 = 114, leaving 11 of 125; the first item gets 6
    // and the second 5, so the second starts at 56 + 4. The shorter item keeps its height of 20 at
    // the top of the 30-pixel line.
    EXPECT_EQ(shorter->geometry(), QRect(0, 0, 56, 20)) << "the odd pixel of the spare 11 goes to the first";
    EXPECT_EQ(taller->geometry(), QRect(60, 0, 65, 30));
    layOut(100);
    // 114 does not fit in 100, so the lines stack at 20 + 4 + 30 = 54.
    EXPECT_EQ(layout->heightForWidth(100), 54);
    EXPECT_EQ(shorter->geometry(), QRect(0, 0, 100, 20));
    EXPECT_EQ(taller->geometry(), QRect(0, 24, 100, 30));
}

}  // namespace tavro::gui
