/*
 * Builds a settings form out of Qt widgets and keeps it in step with the page values held by the
 * session's settings. Input runs from a widget's signal to edit(), which changes one copy of those
 * values and stores it back, so the core has the input before any save. The other way, refresh()
 * fills the widgets from the stored values, with refreshing_ raised so that the signals this sets
 * off are not written back. checkNumbers() reads only the widgets and marks wrong numbers without
 * holding back their storage. save() passes no values: it asks the session to save what edit() has
 * already stored and reports the outcome.
 */
#include "gui/configuration_page.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QStyle>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "gui/dialogs.h"
#include "gui/gbk_text.h"
#include "shell/session.h"

using namespace Qt::StringLiterals;

namespace kestrelo::gui {

namespace {

// A number box: only digits (and for the percentage one point) can be
// typed; whether the number is in range is checked as it changes.
QLineEdit* numberBox(QWidget* parent, const QString& accessibleName, const QString& pattern, const QString& tip)
{
    auto* box = new QLineEdit(parent);
    box->setAccessibleName(accessibleName);
    box->setAccessibleDescription(tip);
    box->setToolTip(tip);
    // The pattern must match the whole text and limits typing only; setText(), as refresh() uses
    // it, can still put in a text that the pattern refuses. The box owns the validator.
    box->setValidator(new QRegularExpressionValidator(QRegularExpression(pattern), box));
    // Room for twelve digits plus 16 pixels for frame and margins: with a digit 7 pixels wide, 7 *
    // 12 + 16 = 100.
    box->setMaximumWidth(box->fontMetrics().horizontalAdvance(u"0"_s) * 12 + 16);
    return box;
}

// Sets a dynamic property that a style sheet can select on. Qt does not look at such selectors
// again when a property changes, hence the unpolish and polish. Since checkNumbers() runs on every
// keystroke, this work is done only when the state flips; a box never marked reads as false, so a
// first call with a valid number does nothing.
void markInvalid(QLineEdit* box, bool invalid)
{
    if (box->property("invalid").toBool() != invalid) {
        box->setProperty("invalid", invalid);
        box->style()->unpolish(box);
        box->style()->polish(box);
    }
}

// Every note gets the same object name, so the name stands for the kind of label and cannot pick
// out a single one.
QLabel* note(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(u"note"_s);
    return label;
}

}  // namespace

// The build functions create the widgets that refresh() fills, and the member pointers hold
// nothing usable before that, so refresh() has to come after all four groups. The groups are made
// without a parent and get one when they are added to the layout of `content`.
ConfigurationPageView::ConfigurationPageView(Session& session, Dialogs& dialogs, QWidget* parent)
    : QWidget(parent), session_(session), dialogs_(dialogs)
{
    setObjectName(u"configurationPage"_s);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(6, 2, 6, 4);
    column->setSpacing(2);
    column->addWidget(buildPictureGroup());
    column->addWidget(buildInfoGroup());
    column->addWidget(buildReplaceGroup());
    // The save button sits beside the last group, under the others.
    save_ = new QPushButton(u"保存配置"_s, content);
    save_->setObjectName(u"saveSettings"_s);
    connect(save_, &QPushButton::clicked, this, &ConfigurationPageView::save);
    auto* last = new QHBoxLayout;
    last->addWidget(buildLayoutGroup(), 1);
    last->addWidget(save_, 0, Qt::AlignBottom);
    column->addLayout(last);
    // Takes the spare height, so the groups stay together at the top of a tall window.
    column->addStretch(1);

    // Made without a parent: setWidget() hands `content` to the scroll area, and addTab() hands
    // the scroll area to the tab widget.
    auto* scroll = new QScrollArea;
    scroll->setWidget(content);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* tabs = new QTabWidget(this);
    tabs->setAccessibleName(u"配置"_s);
    tabs->addTab(scroll, u"宝贝采集设置"_s);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->addWidget(tabs);
    refresh();
}

QWidget* ConfigurationPageView::buildPictureGroup()
{
    auto* group = new QGroupBox(u"宝贝图片选项"_s);
    download_ = new QCheckBox(u"下载描述图片"_s, group);
    taobaoOnly_ = new QCheckBox(u"只下载淘宝空间图片"_s, group);
    auto* failureLabel = new QLabel(u"描述图片下载失败处理方式："_s, group);
    failure_ = new QComboBox(group);
    failure_->addItems({u"保持不变"_s, u"删除图片"_s, u"重新下载 仍失败删除"_s});
    failure_->setAccessibleName(u"描述图片下载失败处理方式"_s);
    // The style sheet's frame is not part of the combo box's own size hint,
    // so the longest entry would be cut: room for it and the arrow.
    const QFontMetrics metrics(failure_->font());
    // Example: with a widest entry of 150 pixels and a font height of 16, the minimum width is 150
    // + 2 * 16 + 12 = 194.
    int widest = 0;
    for (int i = 0; i < failure_->count(); ++i) {
        widest = std::max(widest, metrics.horizontalAdvance(failure_->itemText(i)));
    }
    failure_->setMinimumWidth(widest + metrics.height() * 2 + 12);
    failureLabel->setBuddy(failure_);
    pictureCache_ = new QCheckBox(u"不重复下载图片"_s, group);
    pictureCache_->setObjectName(u"pictureCache"_s);
    pictureCache_->setAccessibleName(u"不重复下载图片"_s);
    const QString cacheTip = u"以前下载过、文件仍在且没有改变的图片，直接从本机文件复制，不再下载"_s;
    pictureCache_->setAccessibleDescription(cacheTip);
    pictureCache_->setToolTip(cacheTip);

    auto* grid = new QGridLayout(group);
    grid->setVerticalSpacing(2);
    grid->addWidget(download_, 0, 0);
    grid->addWidget(taobaoOnly_, 1, 0);
    grid->addWidget(note(u"（只有“下载描述图片”选择时才有效）"_s, group), 1, 1, 1, 2);
    grid->addWidget(failureLabel, 2, 0);
    grid->addWidget(failure_, 2, 1);
    grid->addWidget(note(u"（建议选择带删除的选项）"_s, group), 2, 2);
    grid->addWidget(pictureCache_, 3, 0);
    grid->addWidget(note(u"（以前下载过的图片直接从本机复制）"_s, group), 3, 1, 1, 2);
    grid->setColumnStretch(3, 1);

    // The signals are connected after the combo box is filled, because adding the first entry
    // already moves its index from -1 to 0 and would store a choice nobody made. Here setEnabled()
    // stands outside edit(), so it also takes effect during a refresh; the tick of the dependent
    // box is kept while it is disabled.
    connect(download_, &QCheckBox::toggled, this, [this](bool on) {
        taobaoOnly_->setEnabled(on);
        edit([on](ConfigurationValues& p) {
            p.downloadDescPictures = on;
            p.taobaoOnlyEnabled = on;
        });
    });
    connect(taobaoOnly_, &QCheckBox::toggled, this,
            [this](bool on) { edit([on](ConfigurationValues& p) { p.taobaoOnly = on; }); });
    connect(pictureCache_, &QCheckBox::toggled, this,
            [this](bool on) { edit([on](ConfigurationValues& p) { p.pictureCache = on; }); });
    // Qt reports an index of -1 when no entry is selected; it is stored as kNoChoice, the other
    // indexes as they are.
    connect(failure_, &QComboBox::currentIndexChanged, this, [this](int index) {
        edit([index](ConfigurationValues& p) { p.failureChoice = index < 0 ? ConfigurationValues::kNoChoice : index; });
    });
    return group;
}

QWidget* ConfigurationPageView::buildInfoGroup()
{
    auto* group = new QGroupBox(u"宝贝信息选项"_s);
    priceAdjust_ = new QCheckBox(u"价格调整"_s, group);
    // Up to six digits, then optionally a point with up to four more: "120" and "99.5" can be
    // typed, a seventh digit before the point cannot. The patterns of all three boxes let the text
    // be empty, so that a box can be cleared while editing.
    percent_ = numberBox(group, u"价格调整百分比"_s, uR"(\d{0,6}(\.\d{0,4})?)"_s,
                         u"大于 0 的数字，例如 120 表示原价的 120％"_s);
    // Two digits can be typed, so "12" gets in; the range is left to checkNumbers().
    decimals_ = numberBox(group, u"保留小数位"_s, uR"(\d{0,2})"_s, u"0 到 4 之间的整数"_s);
    uniformStock_ = new QCheckBox(u"库存统一为"_s, group);
    stockValue_ = numberBox(group, u"统一库存数量"_s, uR"(\d{0,10})"_s, u"0 或正整数"_s);
    numberProblem_ = new QLabel(group);
    numberProblem_->setObjectName(u"numberProblem"_s);
    numberProblem_->setWordWrap(true);
    numberProblem_->hide();

    auto* grid = new QGridLayout(group);
    grid->setVerticalSpacing(2);
    grid->addWidget(new QLabel(u"宝贝价格："_s, group), 0, 0);
    grid->addWidget(priceAdjust_, 0, 1);
    grid->addWidget(percent_, 0, 2);
    grid->addWidget(new QLabel(u"％ 保留小数位"_s, group), 0, 3);
    grid->addWidget(decimals_, 0, 4);
    grid->addWidget(new QLabel(u"宝贝库存："_s, group), 1, 0);
    grid->addWidget(uniformStock_, 1, 1);
    grid->addWidget(stockValue_, 1, 2);
    // Spans columns 0 to 5. Column 5 has no widget of its own and takes the spare width, which
    // gives the wrapped message the full width of the group.
    grid->addWidget(numberProblem_, 2, 0, 1, 6);
    grid->setColumnStretch(5, 1);

    connect(priceAdjust_, &QCheckBox::toggled, this,
            [this](bool on) { edit([on](ConfigurationValues& p) { p.priceAdjust = on; }); });
    connect(uniformStock_, &QCheckBox::toggled, this,
            [this](bool on) { edit([on](ConfigurationValues& p) { p.uniformStock = on; }); });
    // textChanged also fires for setText(), unlike textEdited, so these handlers rely on the guard
    // in edit() during a refresh. The text is stored as it stands, valid or not.
    connect(percent_, &QLineEdit::textChanged, this,
            [this](const QString& t) { edit([t](ConfigurationValues& p) { p.pricePercent = toGbk(t); }); });
    connect(decimals_, &QLineEdit::textChanged, this,
            [this](const QString& t) { edit([t](ConfigurationValues& p) { p.priceDecimals = toGbk(t); }); });
    connect(stockValue_, &QLineEdit::textChanged, this,
            [this](const QString& t) { edit([t](ConfigurationValues& p) { p.stockValue = toGbk(t); }); });
    // The tick boxes trigger the check too, because an empty number box is accepted only while its
    // option is off: ticking the option can make it wrong with no text changed.
    for (QCheckBox* box : {priceAdjust_, uniformStock_}) {
        connect(box, &QCheckBox::toggled, this, &ConfigurationPageView::checkNumbers);
    }
    for (QLineEdit* box : {percent_, decimals_, stockValue_}) {
        connect(box, &QLineEdit::textChanged, this, &ConfigurationPageView::checkNumbers);
    }
    return group;
}

QWidget* ConfigurationPageView::buildReplaceGroup()
{
    auto* group = new QGroupBox(u"替换设置"_s);
    auto* grid = new QGridLayout(group);
    grid->setVerticalSpacing(2);
    const QString rows[3] = {u"替换一："_s, u"替换二："_s, u"替换三："_s};
    for (int i = 0; i < 3; ++i) {
        // Drops the full-width colon for screen readers: "替换一：" gives the accessible names "替换一
        // 原文字" and "替换一 替换为".
        const QString name = rows[i].chopped(1);
        auto* label = new QLabel(rows[i], group);
        sources_[static_cast<std::size_t>(i)] = new QLineEdit(group);
        sources_[static_cast<std::size_t>(i)]->setAccessibleName(name + u" 原文字"_s);
        targets_[static_cast<std::size_t>(i)] = new QLineEdit(group);
        targets_[static_cast<std::size_t>(i)]->setAccessibleName(name + u" 替换为"_s);
        label->setBuddy(sources_[static_cast<std::size_t>(i)]);
        grid->addWidget(label, i, 0);
        grid->addWidget(sources_[static_cast<std::size_t>(i)], i, 1);
        grid->addWidget(new QLabel(u"-->"_s, group), i, 2);
        grid->addWidget(targets_[static_cast<std::size_t>(i)], i, 3);
        // `i` is captured by value because the handler outlives the loop; it ties the box to its
        // entry in `replacements`.
        connect(sources_[static_cast<std::size_t>(i)], &QLineEdit::textChanged, this, [this, i](const QString& t) {
            edit([i, t](ConfigurationValues& p) { p.replacements[static_cast<std::size_t>(i)].source = toGbk(t); });
        });
        connect(targets_[static_cast<std::size_t>(i)], &QLineEdit::textChanged, this, [this, i](const QString& t) {
            edit([i, t](ConfigurationValues& p) { p.replacements[static_cast<std::size_t>(i)].target = toGbk(t); });
        });
    }
    grid->addWidget(
        note(u"说明： 替换只是简单的替换，比如QQ、手机号等\n       替换的对象是 宝贝标题跟宝贝描述信息里面的内容"_s,
             group),
        3, 0, 1, 4);
    return group;
}

QWidget* ConfigurationPageView::buildLayoutGroup()
{
    auto* group = new QGroupBox(u"生成选项"_s);
    fourX_ = new QRadioButton(u"生成淘宝助理4.X数据"_s, group);
    fiveX_ = new QRadioButton(u"生成淘宝助理5.X数据"_s, group);
    auto* row = new QHBoxLayout(group);
    row->addWidget(fourX_);
    row->addWidget(fiveX_);
    row->addStretch(1);
    // One connection covers both buttons: radio buttons with the same parent exclude each other,
    // so choosing 5.X switches this one off and stores false.
    connect(fourX_, &QRadioButton::toggled, this,
            [this](bool on) { edit([on](ConfigurationValues& p) { p.fourXChecked = on; }); });
    return group;
}

// Reads the whole page, lets `change` alter its fields and stores the page again, so the other
// fields keep their values. Without the early return, each widget filled by refresh() would write
// to the settings it is being filled from.
template <typename Edit>
void ConfigurationPageView::edit(Edit change)
{
    if (refreshing_) {
        return;
    }
    ConfigurationValues page = session_.settings().page();
    change(page);
    session_.settings().setPage(page);
}

void ConfigurationPageView::refresh()
{
    const ConfigurationValues page = session_.settings().page();
    refreshing_ = true;
    download_->setChecked(page.downloadDescPictures);
    taobaoOnly_->setChecked(page.taobaoOnly);
    // Follows "下载描述图片", which it only narrows.
    taobaoOnly_->setEnabled(page.downloadDescPictures);
    failure_->setCurrentIndex(page.failureChoice);
    pictureCache_->setChecked(page.pictureCache);
    priceAdjust_->setChecked(page.priceAdjust);
    percent_->setText(fromGbk(page.pricePercent));
    decimals_->setText(fromGbk(page.priceDecimals));
    uniformStock_->setChecked(page.uniformStock);
    stockValue_->setText(fromGbk(page.stockValue));
    for (std::size_t i = 0; i < 3; ++i) {
        sources_[i]->setText(fromGbk(page.replacements[i].source));
        targets_[i]->setText(fromGbk(page.replacements[i].target));
    }
    // Both calls are needed. Qt ignores unticking the checked button of an exclusive set, so with
    // 4.X ticked and false stored, the first call does nothing and the second ticks 5.X, which
    // unticks 4.X.
    fourX_->setChecked(page.fourXChecked);
    fiveX_->setChecked(!page.fourXChecked);
    refreshing_ = false;
    // Boxes changed above have already run this check on a half-filled page, and unchanged ones
    // have not run it at all; this call settles the marks for the complete page.
    checkNumbers();
}

void ConfigurationPageView::checkNumbers()
{
    const auto problem = [](const QLineEdit* box, bool ticked, bool (*valid)(std::string_view)) {
        const std::string text = toGbk(box->text());
        // An empty box passes while its option is off, whatever `valid` says of it. Text that is
        // not empty is judged even then, so a wrong number is reported before its option is
        // ticked.
        return !valid(text) && !(text.empty() && !ticked);
    };
    QStringList problems;
    const bool percentWrong = problem(percent_, priceAdjust_->isChecked(), isPricePercent);
    const bool decimalsWrong = problem(decimals_, priceAdjust_->isChecked(), isPriceDecimals);
    const bool stockWrong = problem(stockValue_, uniformStock_->isChecked(), isStockValue);
    if (percentWrong) {
        problems << u"价格百分比须大于 0"_s;
    }
    if (decimalsWrong) {
        problems << u"保留小数位须为 0 到 4 的整数（留空则不取整）"_s;
    }
    if (stockWrong) {
        problems << u"库存须为 0 或正整数"_s;
    }
    markInvalid(percent_, percentWrong);
    markInvalid(decimals_, decimalsWrong);
    markInvalid(stockValue_, stockWrong);
    if (problems.isEmpty()) {
        numberProblem_->clear();
        numberProblem_->hide();
    } else {
        numberProblem_->setText(problems.join(u"；"_s) + u"。生成数据包时沿用上次有效的数值，此时不能保存配置。"_s);
        numberProblem_->show();
    }
    // Set on both paths, so a screen reader is not given a problem that has since been solved.
    numberProblem_->setAccessibleName(numberProblem_->text());
}

void ConfigurationPageView::save()
{
    const SaveOutcome outcome = session_.saveSettings();
    if (!outcome.invalidKey.empty()) {
        // The key names the setting that was refused; any key other than the two compared here
        // leads to the stock box. Its text is selected after the message, so that typing replaces
        // it.
        QLineEdit* box = outcome.invalidKey == "price"       ? percent_
                         : outcome.invalidKey == "price_num" ? decimals_
                                                             : stockValue_;
        dialogs_.message(this, fromGbk(outcome.title), fromGbk(outcome.message), QMessageBox::Warning);
        box->setFocus(Qt::OtherFocusReason);
        box->selectAll();
        return;
    }
    const QMessageBox::Icon icon = outcome.written ? QMessageBox::Information : QMessageBox::Warning;
    QString details;
    // Only a failed write adds the path of the settings file as details; after a successful one
    // they stay empty.
    if (!outcome.written) {
        details = u"配置文件："_s + fromPath(session_.settingsFile());
    }
    dialogs_.message(this, fromGbk(outcome.title), fromGbk(outcome.message), icon, details);
}

}  // namespace kestrelo::gui
