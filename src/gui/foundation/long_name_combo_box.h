#pragma once

#include <QComboBox>

namespace tavro::gui {

// A choice whose names may be longer than a narrow column gives it. The closed
// box elides the current name in the middle (names that share their start stay
// apart by their ends), its tooltip holds the whole name and its list opens
// wide enough to show every name whole.
class LongNameComboBox : public QComboBox {
    Q_OBJECT

public:
    explicit LongNameComboBox(QWidget* parent = nullptr);
    ~LongNameComboBox() override;

    void showPopup() override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace tavro::gui
