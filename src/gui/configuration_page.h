// Page "配置": the tab "宝贝采集设置" with its four groups and the button
// "保存配置". Every edit reaches the core's settings at once, so a run in
// progress reads it.
#pragma once

#include <QWidget>

#include <array>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace kestrelo {
class Session;
struct ConfigurationValues;
}  // namespace kestrelo

namespace kestrelo::gui {

class Dialogs;

class ConfigurationPageView : public QWidget {
    Q_OBJECT
public:
    ConfigurationPageView(Session& session, Dialogs& dialogs, QWidget* parent = nullptr);

    // Shows the core's page state (after the settings were loaded).
    void refresh();
    // "保存配置".
    void save();

    QCheckBox* downloadBox() const { return download_; }
    QCheckBox* taobaoOnlyBox() const { return taobaoOnly_; }
    QComboBox* failureBox() const { return failure_; }
    QCheckBox* pictureCacheBox() const { return pictureCache_; }
    QCheckBox* priceAdjustBox() const { return priceAdjust_; }
    QLineEdit* percentBox() const { return percent_; }
    QLineEdit* decimalsBox() const { return decimals_; }
    QCheckBox* stockBox() const { return uniformStock_; }
    QLineEdit* stockValueBox() const { return stockValue_; }
    QLineEdit* sourceBox(int row) const { return sources_[static_cast<std::size_t>(row)]; }
    QLineEdit* targetBox(int row) const { return targets_[static_cast<std::size_t>(row)]; }
    QRadioButton* fourXButton() const { return fourX_; }
    QRadioButton* fiveXButton() const { return fiveX_; }
    QPushButton* saveButton() const { return save_; }
    // The line under the number boxes that says what is wrong with them
    // (hidden when nothing is).
    QLabel* numberProblemLabel() const { return numberProblem_; }

private:
    QWidget* buildPictureGroup();
    QWidget* buildInfoGroup();
    QWidget* buildReplaceGroup();
    QWidget* buildLayoutGroup();
    template <typename Edit>
    void edit(Edit change);
    // Marks the number boxes whose text cannot be saved and says why.
    void checkNumbers();

    Session& session_;
    Dialogs& dialogs_;
    bool refreshing_ = false;
    QCheckBox* download_;
    QCheckBox* taobaoOnly_;
    QComboBox* failure_;
    QCheckBox* pictureCache_;
    QCheckBox* priceAdjust_;
    QLineEdit* percent_;
    QLineEdit* decimals_;
    QCheckBox* uniformStock_;
    QLineEdit* stockValue_;
    QLabel* numberProblem_;
    std::array<QLineEdit*, 3> sources_{};
    std::array<QLineEdit*, 3> targets_{};
    QRadioButton* fourX_;
    QRadioButton* fiveX_;
    QPushButton* save_;
};

}  // namespace kestrelo::gui
