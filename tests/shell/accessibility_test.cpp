// What a screen reader and a Chinese-speaking user get from the window: every control named and of
// the role it looks like, the window a window and its pages named by their tabs, edit boxes named by
// their labels, the links pressable as links, the lists without their hidden columns, the clip state
// readable as text, Qt's own dialogs in Chinese, and hints that wrap without a lone character on
// their last line.

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTextLayout>
#include <QtTest>

#include "rundir.h"
#include "scripteddialogs.h"
#include "shell/accessiblenames.h"
#include "shell/linklabel.h"
#include "shell/mainwindow.h"
#include "shell/qttranslation.h"
#include "shell/readablelabel.h"
#include "shell/tasktable.h"

namespace {

// A started, shown window whose opener and engine stop are recorded instead of run.
struct Shown {
  Shown() : window(dir.path(), dialogs) {
    window.setUrlOpener([this](const QUrl& address) {
      opened.push_back(address);
      return true;
    });
    window.setEngineStopper([] {});
    ok = window.initialize();
    window.show();
    exposed = QTest::qWaitForWindowExposed(&window);
  }
  QTabWidget* tabs() { return window.findChild<QTabWidget*>(QStringLiteral("selMainTabs")); }

  RunDir dir;
  ScriptedDialogs dialogs;
  shell::MainWindow window;
  std::vector<QUrl> opened;
  bool ok = false;
  bool exposed = false;
};

QAccessibleInterface* accessibleOf(QWidget* widget) { return QAccessible::queryAccessibleInterface(widget); }

// The role each kind of control must have; empty for containers, which may have any.
std::optional<QAccessible::Role> expectedRole(const QObject* object) {
  if (qobject_cast<const shell::LinkLabel*>(object)) return QAccessible::Link;
  if (qobject_cast<const shell::TaskTable*>(object)) return QAccessible::Table;
  if (qobject_cast<const QCheckBox*>(object)) return QAccessible::CheckBox;
  if (qobject_cast<const QPushButton*>(object)) return QAccessible::Button;
  if (qobject_cast<const QLineEdit*>(object)) return QAccessible::EditableText;
  if (qobject_cast<const QLabel*>(object)) return QAccessible::StaticText;
  if (qobject_cast<const QGroupBox*>(object)) return QAccessible::Grouping;
  if (qobject_cast<const QStatusBar*>(object)) return QAccessible::StatusBar;
  if (qobject_cast<const QTabBar*>(object)) return QAccessible::PageTabList;
  return std::nullopt;
}

// Roles of what a user operates or reads as one thing: each needs a name of its own.
bool isControl(QAccessible::Role role) {
  switch (role) {
    case QAccessible::Button:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::EditableText:
    case QAccessible::ComboBox:
    case QAccessible::SpinBox:
    case QAccessible::Table:
    case QAccessible::List:
    case QAccessible::Tree:
    case QAccessible::Link:
    case QAccessible::PageTab:
    case QAccessible::StatusBar: return true;
    default: return false;
  }
}

// Every visible node under root, depth first; a table's cells and headers are its rows' data, not
// controls, so the walk does not go into tables.
void collectVisible(QAccessibleInterface* node, std::vector<QAccessibleInterface*>& into) {
  if (!node || !node->isValid() || node->state().invisible) return;
  into.push_back(node);
  if (node->role() == QAccessible::Table) return;
  for (int i = 0; i < node->childCount(); ++i) collectVisible(node->child(i), into);
}

QString describe(QAccessibleInterface* node) {
  const QObject* object = node->object();
  return QStringLiteral("%1 '%2' (role %3, name '%4')")
      .arg(object ? QString::fromLatin1(object->metaObject()->className()) : QStringLiteral("child"),
           object ? object->objectName() : QString(), QString::number(node->role()),
           node->text(QAccessible::Name));
}

// The headers of the columns that the list does not show.
// A task whose free fields show prefix and the number of their column, so that each cell of its
// row tells which column it came from.
util::Task taskWithCellTexts(const std::string& prefix) {
  const auto at = [&prefix](int column) { return prefix + std::to_string(column); };
  util::LiveTask task = util::liveTask(at(util::column::page), at(util::column::stream), at(util::column::name),
                                       at(util::column::taskId));
  task.progress = at(util::column::progress);
  task.processId = util::column::pid;  // a number: its column's
  return task;
}

QStringList hiddenHeaders(const shell::TaskTable* table) {
  QStringList headers;
  for (int c = 0; c < table->model()->columnCount(); ++c)
    if (table->isColumnHidden(c)) headers << table->model()->headerData(c, Qt::Horizontal).toString();
  return headers;
}

// The texts of a table's accessible children: its header cells and the cells of every row.
QStringList childTexts(QAccessibleInterface* table) {
  QStringList texts;
  for (int i = 0; i < table->childCount(); ++i)
    if (QAccessibleInterface* child = table->child(i)) texts << child->text(QAccessible::Name);
  return texts;
}

QLabel* buddyLabelOf(QWidget* control) {
  for (QLabel* label : control->window()->findChildren<QLabel*>())
    if (label->buddy() == control) return label;
  return nullptr;
}

// One drawn line of text: the columns its ink spans.
struct InkLine {
  int left = 0;
  int right = -1;
  int width() const { return right - left + 1; }
};

// The lines of text drawn in image, found as bands of rows with ink, divided by blank rows.
std::vector<InkLine> inkLines(const QImage& image) {
  const QColor background = image.pixelColor(0, 0);
  auto inked = [&](int x, int y) {
    const QColor c = image.pixelColor(x, y);
    return std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
               std::abs(c.blue() - background.blue()) > 96;
  };
  std::vector<InkLine> lines;
  bool inLine = false;
  for (int y = 0; y < image.height(); ++y) {
    InkLine row{image.width(), -1};
    for (int x = 0; x < image.width(); ++x)
      if (inked(x, y)) {
        row.left = std::min(row.left, x);
        row.right = std::max(row.right, x);
      }
    if (row.right < 0) {
      inLine = false;
      continue;
    }
    if (!inLine) lines.push_back(row);
    lines.back().left = std::min(lines.back().left, row.left);
    lines.back().right = std::max(lines.back().right, row.right);
    inLine = true;
  }
  return lines;
}

// How many lines text needs when wrapped at width.
int lineCount(const QString& text, const QFont& font, int width) {
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) line.setLineWidth(width);
  layout.endLayout();
  return layout.lineCount();
}

}  // namespace

class AccessibilityTest : public QObject {
  Q_OBJECT

private slots:
  void initTestCase() {
    QAccessible::setActive(true);
    QVERIFY2(shell::installQtTranslation(*QCoreApplication::instance()),
             "Qt's Chinese translation (qt6-translations-l10n) is not installed");
  }

  void qtDialogsSpeakChinese() {
    QMessageBox box(QMessageBox::Question, QStringLiteral("提示"), QStringLiteral("确定要关闭软件吗？"),
                    QMessageBox::Ok | QMessageBox::Cancel);
    QCOMPARE(box.button(QMessageBox::Ok)->text(), QStringLiteral("确定"));
    QCOMPARE(box.button(QMessageBox::Cancel)->text(), QStringLiteral("取消"));
    QCOMPARE(accessibleOf(box.button(QMessageBox::Ok))->text(QAccessible::Name), QStringLiteral("确定"));

    // Qt's own folder picker, as a machine without a desktop's picker shows it.
    QFileDialog picker(nullptr, QStringLiteral("请选择视频输出目录："));
    picker.setOption(QFileDialog::DontUseNativeDialog);
    picker.setFileMode(QFileDialog::Directory);
    auto* lookIn = picker.findChild<QLabel*>(QStringLiteral("lookInLabel"));
    QVERIFY(lookIn);
    QVERIFY2(!lookIn->text().contains(QStringLiteral("Look in")), qPrintable(lookIn->text()));
    auto* buttons = picker.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    QVERIFY(buttons);
    QCOMPARE(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("取消"));
  }

  // Each page as it is shown: every visible control has a name, the role it looks like, and a name
  // no other control on the screen has; each edit box is named by the label beside it.
  void everyVisibleControlNamed_data() {
    QTest::addColumn<int>("page");
    QTest::newRow("主图+视频+详情图下载") << 0;
    QTest::newRow("直播回放下载") << 1;
    QTest::newRow("直播视频下载") << 2;
    QTest::newRow("剪辑助手") << 3;
    QTest::newRow("系统设置") << 4;
  }
  void everyVisibleControlNamed() {
    QFETCH(int, page);
    Shown s;
    QVERIFY(s.ok && s.exposed);
    s.tabs()->setCurrentIndex(page);
    QCoreApplication::processEvents();

    // Every window on the screen is a window to assistive tools (a frame), not a filler.
    for (QWidget* top : QApplication::topLevelWidgets())
      if (top->isVisible()) QVERIFY2(accessibleOf(top)->role() != QAccessible::Client, qPrintable(describe(accessibleOf(top))));
    QCOMPARE(accessibleOf(&s.window)->role(), QAccessible::Window);

    // A row in each list, so that the lists have cells to expose.
    for (auto* table : s.window.findChildren<shell::TaskTable*>()) {
      table->taskModel()->store().add(taskWithCellTexts("cell "));
      table->taskModel()->sync();
    }

    std::vector<QAccessibleInterface*> nodes;
    collectVisible(accessibleOf(&s.window), nodes);
    QVERIFY(nodes.size() > 10);
    std::set<QString> names;
    int controls = 0;
    for (QAccessibleInterface* node : nodes) {
      const QString name = node->text(QAccessible::Name);
      auto* widget = qobject_cast<QWidget*>(node->object());
      if (widget) {
        if (const auto role = expectedRole(widget)) QVERIFY2(node->role() == *role, qPrintable(describe(node)));
      }
      // A list shows no hidden column to assistive tools either: neither its header nor its cells.
      if (auto* table = qobject_cast<shell::TaskTable*>(widget)) {
        QVERIFY(table->model()->rowCount() > 0);
        const QStringList texts = childTexts(node);
        QVERIFY(!texts.isEmpty());
        for (const QString& hidden : hiddenHeaders(table))
          QVERIFY2(!texts.contains(hidden), qPrintable(QStringLiteral("hidden column exposed: ") + hidden));
        for (int c = 0; c < util::TaskList::columnCount; ++c)
          if (table->isColumnHidden(c))
            QVERIFY2(!texts.contains(QString::fromStdString(table->taskModel()->store().cell(0, c))),
                     qPrintable(describe(node)));
      }
      // Labels announce what they show, even nothing yet (the clip state).
      if (!isControl(node->role())) continue;
      ++controls;
      QVERIFY2(!name.trimmed().isEmpty(), qPrintable(describe(node)));
      if (node->role() == QAccessible::EditableText) {
        QLabel* label = buddyLabelOf(widget);
        QVERIFY2(label, qPrintable(describe(node)));
        QVERIFY2(label->text().startsWith(name), qPrintable(describe(node) + QStringLiteral(" beside ") + label->text()));
      }
      QVERIFY2(names.insert(name).second, qPrintable(QStringLiteral("shared name: ") + describe(node)));
    }
    // The five page tabs, the status bar and the page's own controls.
    QVERIFY(controls >= 8);
  }

  // Each page, and the scroll area that holds it, is announced by its tab's caption.
  void pagesNamedByTheirTabs() {
    Shown s;
    QTabWidget* tabs = s.tabs();
    QCOMPARE(tabs->count(), 5);
    for (int i = 0; i < tabs->count(); ++i) {
      QWidget* page = tabs->widget(i);
      QCOMPARE(accessibleOf(page)->text(QAccessible::Name), tabs->tabText(i));
      if (auto* scroll = qobject_cast<QAbstractScrollArea*>(page)) {
        QWidget* inner = scroll->findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
        QVERIFY(inner);
        for (QWidget* held : scroll->viewport()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
          QCOMPARE(accessibleOf(held)->text(QAccessible::Name), tabs->tabText(i));
      }
    }
  }

  // The lists' table interface counts and names the shown columns only, and its cells are those of
  // the shown columns in order; focus and selection are announced by the same numbering.
  void listsExposeTheShownColumnsOnly() {
    Shown s;
    auto* table = s.window.findChild<shell::TaskTable*>(QStringLiteral("lstVideo"));
    QVERIFY(table);
    for (int r = 0; r < 2; ++r) table->taskModel()->store().add(taskWithCellTexts(std::to_string(r) + "/"));
    table->taskModel()->sync();
    std::vector<int> shown;
    for (int c = 0; c < table->model()->columnCount(); ++c)
      if (!table->isColumnHidden(c)) shown.push_back(c);
    QCOMPARE(int(shown.size()), 8);

    QAccessibleInterface* node = accessibleOf(table);
    QAccessibleTableInterface* grid = node->tableInterface();
    QVERIFY(grid);
    QCOMPARE(grid->columnCount(), int(shown.size()));
    QCOMPARE(grid->rowCount(), 2);
    QCOMPARE(node->childCount(), 3 * int(shown.size()));
    for (int c = 0; c < int(shown.size()); ++c) {
      const QString header = table->model()->headerData(shown[c], Qt::Horizontal).toString();
      QCOMPARE(grid->columnDescription(c), header);
      QCOMPARE(node->child(c)->role(), QAccessible::ColumnHeader);
      QCOMPARE(node->child(c)->text(QAccessible::Name), header);
      for (int r = 0; r < 2; ++r) {
        QAccessibleInterface* cell = grid->cellAt(r, c);
        QVERIFY(cell);
        QCOMPARE(cell->role(), QAccessible::Cell);
        QCOMPARE(cell->text(QAccessible::Name), table->model()->index(r, shown[c]).data().toString());
        QCOMPARE(cell->text(QAccessible::Name), QString::fromStdString(table->taskModel()->store().cell(r, shown[c])));
        QCOMPARE(node->indexOfChild(cell), (r + 1) * int(shown.size()) + c);
        QCOMPARE(node->child((r + 1) * int(shown.size()) + c), cell);
        QAccessibleTableCellInterface* place = cell->tableCellInterface();
        QVERIFY(place);
        QCOMPARE(place->rowIndex(), r);
        QCOMPARE(place->columnIndex(), c);
        QCOMPARE(place->columnHeaderCells().value(0)->text(QAccessible::Name), header);
      }
    }
    QVERIFY(!grid->cellAt(0, int(shown.size())));

    // Selecting a row through the table interface selects it in the list.
    QVERIFY(grid->selectRow(1));
    QCOMPARE(table->selectedRowIndices(), std::vector<int>{1});
    QVERIFY(grid->cellAt(1, 0)->tableCellInterface()->isSelected());
    QCOMPARE(grid->selectedRows(), QList<int>{1});

    // A row removed: the table tells of one row less, with no cell left over from it.
    table->taskModel()->store().removeRow(0);
    table->taskModel()->sync();
    QCOMPARE(grid->rowCount(), 1);
    QCOMPARE(node->childCount(), 2 * int(shown.size()));
    QCOMPARE(shown[2], util::column::page);
    QCOMPARE(grid->cellAt(0, 2)->text(QAccessible::Name), QStringLiteral("1/%1").arg(util::column::page));
  }

  // The clip state is read out: its whole text, through the text interface.
  void clipStateIsReadableText() {
    Shown s;
    auto* info = s.window.findChild<shell::ReadableLabel*>(QStringLiteral("lblCutInfo"));
    QVERIFY(info);
    const QString result = QStringLiteral("下载完成，文件保存在：/tmp/片段.mp4");
    info->showText(result);
    QAccessibleInterface* node = accessibleOf(info);
    QCOMPARE(node->role(), QAccessible::StaticText);
    QCOMPARE(node->text(QAccessible::Name), QStringLiteral("剪辑处理状态"));
    QAccessibleTextInterface* text = node->textInterface();
    QVERIFY(text);
    QCOMPARE(text->characterCount(), int(result.size()));
    QCOMPARE(text->text(0, text->characterCount()), result);
    QCOMPARE(text->text(0, 4), result.left(4));
    int start = -1, end = -1;
    QCOMPARE(text->textAtOffset(0, QAccessible::LineBoundary, &start, &end), result);
    QCOMPARE(start, 0);
    QCOMPARE(end, int(result.size()));
  }

  void taskTablesNamedApart() {
    Shown s;
    std::set<QString> names;
    for (const char* name : {"lstGoodsVideo", "lstVideo", "lstLiveVideo"}) {
      auto* table = s.window.findChild<shell::TaskTable*>(QString::fromLatin1(name));
      QVERIFY2(table, name);
      QAccessibleInterface* node = accessibleOf(table);
      QCOMPARE(node->role(), QAccessible::Table);
      const QString announced = node->text(QAccessible::Name);
      QVERIFY2(announced.contains(QStringLiteral("任务列表")), qPrintable(announced));
      QVERIFY2(names.insert(announced).second, qPrintable(announced));
    }
  }

  void statusBarNamed() {
    Shown s;
    QAccessibleInterface* bar = accessibleOf(s.window.statusBar());
    QCOMPARE(bar->role(), QAccessible::StatusBar);
    QCOMPARE(bar->text(QAccessible::Name), QStringLiteral("状态栏"));
  }

  // Pressing a link through its accessibility action does what a click does: the window opens the address.
  void linksArePressableLinks_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("标签6") << "标签6";
    QTest::newRow("标签17") << "标签17";
    QTest::newRow("lnkOpenLog") << "lnkOpenLog";
  }
  void linksArePressableLinks() {
    QFETCH(QString, name);
    Shown s;
    s.tabs()->setCurrentIndex(4);
    auto* link = s.window.findChild<shell::LinkLabel*>(name);
    QVERIFY(link);
    QAccessibleInterface* node = accessibleOf(link);
    QCOMPARE(node->role(), QAccessible::Link);
    QVERIFY(node->state().linked);
    QVERIFY(node->state().focusable);
    QCOMPARE(node->text(QAccessible::Name), link->caption());
    QAccessibleActionInterface* actions = node->actionInterface();
    QVERIFY(actions);
    QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
    actions->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(s.opened.size(), size_t{1});
    // The address links show their address; the log link is named by what it opens.
    if (name == QStringLiteral("lnkOpenLog"))
      QVERIFY2(s.opened.front().toLocalFile().endsWith(QStringLiteral("/Bin/fetchora.log")),
               qPrintable(s.opened.front().toString()));
    else
      QCOMPARE(s.opened.front().toString(), link->caption());
  }

  // Only that the box's accessibility actions emit toggled; what toggled starts is the capture's own test.
  void captureBoxToggledByItsAction() {
    Shown s;
    auto* box = s.window.findChild<QCheckBox*>(QStringLiteral("chkGoodsFiddler"));
    QVERIFY(box);
    QSignalSpy toggled(box, &QCheckBox::toggled);
    QAccessibleActionInterface* actions = accessibleOf(box)->actionInterface();
    QVERIFY(actions);
    QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::toggleAction()));
    actions->doAction(QAccessibleActionInterface::toggleAction());
    QCOMPARE(toggled.size(), 1);
    QCOMPARE(toggled.at(0).at(0).toBool(), true);
    actions->doAction(QAccessibleActionInterface::pressAction());
    QTRY_COMPARE(toggled.size(), 2);
    QCOMPARE(toggled.at(1).at(0).toBool(), false);
  }

  // The helper the pages call: a grid and a row of labels and edit boxes inside a group box.
  void editBoxesNamedByTheirLabels() {
    QWidget page;
    auto* group = new QGroupBox(QStringLiteral("粘上网址 》 开始剪辑下载 即可"), &page);
    auto* grid = new QGridLayout(group);
    auto* url = new QLineEdit(group);
    auto* begin = new QLineEdit(group);
    auto* end = new QLineEdit(group);
    auto* named = new QLineEdit(group);
    named->setAccessibleName(QStringLiteral("已命名"));
    auto* lonely = new QLineEdit(group);
    grid->addWidget(new QLabel(QStringLiteral("视频网址："), group), 0, 0);
    grid->addWidget(url, 0, 1, 1, 3);
    grid->addWidget(new QLabel(QStringLiteral("截取开始时间："), group), 1, 0);
    grid->addWidget(begin, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("截取结束时间: "), group), 1, 2);
    grid->addWidget(end, 1, 3);
    grid->addWidget(new QLabel(QStringLiteral("其他"), group), 2, 0);
    grid->addWidget(named, 2, 1);
    grid->addWidget(new QPushButton(QStringLiteral("选择"), group), 3, 0);
    grid->addWidget(lonely, 3, 1);
    auto* row = new QHBoxLayout;
    auto* saveName = new QLineEdit(group);
    auto* saveLabel = new QLabel(QStringLiteral("保存文件名："), group);
    row->addWidget(saveLabel);
    row->addWidget(saveName, 1);
    row->addWidget(new QLabel(QStringLiteral(".mp4"), group));
    grid->addLayout(row, 4, 0, 1, 4);

    shell::nameEditsByTheirLabels(&page);
    QCOMPARE(accessibleOf(url)->text(QAccessible::Name), QStringLiteral("视频网址"));
    QCOMPARE(accessibleOf(begin)->text(QAccessible::Name), QStringLiteral("截取开始时间"));
    QCOMPARE(accessibleOf(end)->text(QAccessible::Name), QStringLiteral("截取结束时间"));
    QCOMPARE(accessibleOf(named)->text(QAccessible::Name), QStringLiteral("已命名"));
    QCOMPARE(accessibleOf(saveName)->text(QAccessible::Name), QStringLiteral("保存文件名"));
    QCOMPARE(saveLabel->buddy(), saveName);
    // Beside a button rather than a label: left alone, not named after the button.
    QVERIFY(lonely->accessibleName().isEmpty());
  }

  // The how-to hints beside the capture boxes at the window's design size: the whole text is shown
  // and its last line is not a lone character pushed over from the line before.
  void hintsWrapWithoutALoneCharacter_data() {
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("name");
    QTest::newRow("标签3") << 0 << "标签3";
    QTest::newRow("标签4") << 2 << "标签4";
  }
  void hintsWrapWithoutALoneCharacter() {
    QFETCH(int, page);
    QFETCH(QString, name);
    Shown s;
    QVERIFY(s.exposed);
    QCOMPARE(s.window.size(), QSize(812, 545));
    s.tabs()->setCurrentIndex(page);
    QCoreApplication::processEvents();
    auto* hint = s.tabs()->widget(page)->findChild<QLabel*>(name);
    QVERIFY(hint);
    // The layout gives the label the height its text needs at its width.
    QVERIFY(hint->heightForWidth(hint->width()) <= hint->height());

    const std::vector<InkLine> lines = inkLines(hint->grab().toImage());
    QCOMPARE(int(lines.size()), lineCount(hint->text(), hint->font(), hint->contentsRect().width()));
    int widest = 0;
    for (const InkLine& line : lines) widest = std::max(widest, line.width());
    const QString shown = QStringLiteral("%1 lines, the last %2 of %3 px wide")
                              .arg(lines.size())
                              .arg(lines.back().width())
                              .arg(widest);
    // Not a short tail: a lone character is a tiny fraction of the line above it.
    QVERIFY2(lines.back().width() * 4 >= widest, qPrintable(shown));
  }
};

QTEST_MAIN(AccessibilityTest)
#include "accessibility_test.moc"
