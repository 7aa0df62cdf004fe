#include "gui/foundation/long_name_combo_box.h"

#include <QAbstractItemView>
#include <QStyleOptionComboBox>
#include <QStylePainter>

namespace tavro::gui {

LongNameComboBox::LongNameComboBox(QWidget* parent) : QComboBox(parent) {
    // A caller that sets a tooltip of its own after choosing keeps it until the choice changes.
    connect(this, &QComboBox::currentIndexChanged, this, [this] { setToolTip(currentText()); });
}

LongNameComboBox::~LongNameComboBox() = default;

void LongNameComboBox::showPopup() {
    // Names added since the last opening count too; the frame and scroll bar
    // come on top of the longest name.
    view()->setMinimumWidth(view()->sizeHintForColumn(0) + 24);
    QComboBox::showPopup();
}

void LongNameComboBox::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    option.currentText = fontMetrics().elidedText(option.currentText, Qt::ElideMiddle, field.width());
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

}  // namespace tavro::gui
