// Task lists: columns, numbering, the model following writes from other threads, and the deletion
// of selected replay tasks.

#include <thread>
#include <vector>

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include "scripteddialogs.h"
#include "shell/mainwindow.h"
#include "shell/tasklistmodel.h"
#include "shell/tasktable.h"

using Kind = shell::TaskListModel::Kind;

namespace {

// A replay task in the given state; each gets a task ID of its own.
util::ReplayTaskRecord replayRow(util::TaskState state, const std::string& name = "回放") {
  static int made = 0;
  util::ReplayTaskRecord task = util::replayTask("https://replay.test/page", "https://replay.test/v.m3u8", name,
                                                 "1700000000000-" + std::to_string(100000 + ++made));
  task.state = state;
  return task;
}

// Sets the progress of the task at row, as a worker's write does.
void setProgressAt(util::TaskList& list, int row, const std::string& text) {
  list.changeAt(row, [&text](util::Task& task) { util::setProgressOf(task, text); });
}

QString shown(const QAbstractItemModel& model, int row, int column) {
  return model.data(model.index(row, column)).toString();
}

std::vector<std::string> names(const util::TaskList& list) {
  std::vector<std::string> result;
  for (int r = 0; r < list.rowCount(); ++r) result.push_back(list.cell(r, util::column::name));
  return result;
}

}  // namespace

class TaskListTest : public QObject {
  Q_OBJECT

private slots:
  void columnsOfTheThreeLists_data() {
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("lastHeader");
    QTest::newRow("lstGoodsVideo") << "lstGoodsVideo" << "GID";
    QTest::newRow("lstVideo") << "lstVideo" << "PID";
    QTest::newRow("lstLiveVideo") << "lstLiveVideo" << "PID";
  }
  void columnsOfTheThreeLists() {
    QFETCH(QString, list);
    QFETCH(QString, lastHeader);
    ScriptedDialogs dialogs;
    shell::MainWindow window(QDir::tempPath(), dialogs);
    auto* table = window.findChild<shell::TaskTable*>(list);
    QVERIFY(table);
    const QStringList headers{"序号", "类型", "网址", "视频", "保存文件名", "状态", "进度", "格式", "临时文件名", lastHeader};
    const int widths[] = {40, 50, 200, 0, 100, 80, 150, 60, 0, 60};
    QCOMPARE(table->model()->columnCount(), 10);
    for (int c = 0; c < 10; ++c) {
      QCOMPARE(table->model()->headerData(c, Qt::Horizontal).toString(), headers[c]);
      QCOMPARE(table->isColumnHidden(c), widths[c] == 0);
      if (widths[c]) QCOMPARE(table->columnWidth(c), widths[c]);
    }
  }

  void hiddenColumnsHoldData() {
    util::MemoryTaskList store;
    shell::TaskListModel model(store, Kind::Replay);
    util::ReplayTaskRecord task = replayRow(util::TaskState::Preparing);
    task.taskId = "1700000000999-000001";
    const int row = store.add(task);
    model.sync();
    QCOMPARE(shown(model, row, util::column::stream), QStringLiteral("https://replay.test/v.m3u8"));
    QCOMPARE(shown(model, row, util::column::taskId), QStringLiteral("1700000000999-000001"));
  }

  void rowsAreNumberedByTheirIndexWhenAdded() {
    ScriptedDialogs dialogs;
    dialogs.answers = {true};
    shell::MainWindow window(QDir::tempPath(), dialogs);
    util::MemoryTaskList& list = window.replayList();
    for (const char* name : {"a", "b", "c"}) list.add(replayRow(util::TaskState::Preparing, name));
    QCOMPARE(list.cell(2, util::column::number), std::string("3"));

    auto* table = window.findChild<shell::TaskTable*>(QStringLiteral("lstVideo"));
    table->taskModel()->sync();
    table->selectRow(0);
    QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("btnDelTask")), Qt::LeftButton);
    QCOMPARE(list.rowCount(), 2);
    // Numbers are never rewritten: the next row is number 3 again, beside the old 3.
    const int added = list.add(replayRow(util::TaskState::Preparing, "d"));
    QCOMPARE(list.cell(added, util::column::number), std::string("3"));
    QCOMPARE(list.cell(1, util::column::number), std::string("3"));
    table->taskModel()->sync();
    QCOMPARE(shown(*table->model(), 0, util::column::number), QStringLiteral("2"));
    QCOMPARE(shown(*table->model(), 2, util::column::number), QStringLiteral("3"));
  }

  void missingRowsReadEmptyAndIgnoreWrites() {
    util::MemoryTaskList store;
    shell::TaskListModel model(store, Kind::Live);
    store.add(replayRow(util::TaskState::Downloading));
    setProgressAt(store, 5, "00:00:01.00");
    setProgressAt(store, -1, "00:00:01.00");
    model.sync();
    QCOMPARE(store.cell(5, util::column::progress), std::string());
    QCOMPARE(model.rowCount(), 1);
  }

  void writesFromWorkerThreadsReachTheModelCoalesced() {
    util::MemoryTaskList store;
    shell::TaskListModel model(store, Kind::Live);
    for (int r = 0; r < 8; ++r) store.add(replayRow(util::TaskState::Downloading));
    model.sync();
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);

    // The GUI thread runs no events while the writers run, so all their writes meet one sync.
    constexpr int writesPerThread = 5000;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([&store, t] {
        for (int i = 0; i < writesPerThread; ++i)
          setProgressAt(store, (t * 2) + (i % 2), std::to_string(t) + ":" + std::to_string(i));
        store.add(replayRow(util::TaskState::Downloading, "added by " + std::to_string(t)));
      });
    for (auto& writer : writers) writer.join();
    QCOMPARE(model.rowCount(), 8);

    QTRY_COMPARE(model.rowCount(), 12);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(inserted.count(), 1);
    for (int r = 0; r < 12; ++r)
      for (int c = 0; c < 10; ++c)
        QCOMPARE(shown(model, r, c), QString::fromStdString(store.cell(r, c)));
    QCOMPARE(shown(model, 7, util::column::progress), QStringLiteral("3:%1").arg(writesPerThread - 1));
  }

  void writeBeforeARemovalHereLandsOnItsRow() {
    util::MemoryTaskList store;
    shell::TaskListModel model(store, Kind::Replay);
    for (const char* name : {"a", "b", "c"}) store.add(replayRow(util::TaskState::Preparing, name));
    model.sync();
    std::thread([&store] { setProgressAt(store, 2, "50%"); }).join();
    store.removeRow(0);  // before the write has been synced: "c" is now row 1
    QCOMPARE(model.rowCount(), 2);
    model.sync();
    QCOMPARE(shown(model, 1, util::column::name), QStringLiteral("c"));
    QCOMPARE(shown(model, 1, util::column::progress), QStringLiteral("50%"));
  }

  void removalOnAnotherThreadRebuildsTheCopy() {
    util::MemoryTaskList store;
    shell::TaskListModel model(store, Kind::Replay);
    for (const char* name : {"a", "b", "c"}) store.add(replayRow(util::TaskState::Preparing, name));
    model.sync();
    std::thread([&store] {
      store.removeRow(0);
      util::TaskRow::at(store, 0).setState(util::TaskState::Done);
    }).join();
    QTRY_COMPARE(model.rowCount(), 2);
    QCOMPARE(shown(model, 0, util::column::name), QStringLiteral("b"));
    QCOMPARE(shown(model, 0, util::column::state), QStringLiteral("下载完成"));
    QCOMPARE(shown(model, 1, util::column::name), QStringLiteral("c"));
  }

  void deleteSelectedTasks_data() {
    QTest::addColumn<QStringList>("states");
    QTest::addColumn<QList<int>>("selected");
    QTest::addColumn<QList<bool>>("answers");
    QTest::addColumn<QStringList>("remaining");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<QString>("status");
    const QString done = QStringLiteral("已删除选中的任务!");
    const QStringList four{"准备中...", "下载中...", "下载完成", "解析出错"};
    QTest::newRow("running row stays") << four << QList<int>{0, 1, 2} << QList<bool>{true}
                                       << QStringList{"1", "3"} << true << done;
    QTest::newRow("every selected row running")
        << four << QList<int>{1} << QList<bool>{true} << QStringList{"0", "1", "2", "3"} << true << done;
    QTest::newRow("cancel deletes nothing") << four << QList<int>{0, 2} << QList<bool>{false}
                                            << QStringList{"0", "1", "2", "3"} << true << "";
    QTest::newRow("no selection") << four << QList<int>{} << QList<bool>{}
                                  << QStringList{"0", "1", "2", "3"} << false
                                  << "没有选择要操作的任务，无法操作!";
    QTest::newRow("whole list, scattered") << four << QList<int>{3, 0, 2} << QList<bool>{true}
                                           << QStringList{"1"} << true << done;
  }
  void deleteSelectedTasks() {
    QFETCH(QStringList, states);
    QFETCH(QList<int>, selected);
    QFETCH(QList<bool>, answers);
    QFETCH(QStringList, remaining);
    QFETCH(bool, asked);
    QFETCH(QString, status);
    ScriptedDialogs dialogs;
    dialogs.answers.assign(answers.begin(), answers.end());
    shell::MainWindow window(QDir::tempPath(), dialogs);
    window.setStatusText("");
    util::MemoryTaskList& list = window.replayList();
    for (int r = 0; r < states.size(); ++r)
      list.add(replayRow(*util::stateFromText(states[r].toStdString()), std::to_string(r)));
    auto* table = window.findChild<shell::TaskTable*>(QStringLiteral("lstVideo"));
    table->taskModel()->sync();
    for (const int row : selected)
      table->selectionModel()->select(table->model()->index(row, 0),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);

    QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("btnDelTask")), Qt::LeftButton);

    QCOMPARE(!dialogs.shown.empty(), asked);
    if (asked) {
      QCOMPARE(dialogs.shown[0].kind, QStringLiteral("question"));
      QCOMPARE(dialogs.shown[0].title, QStringLiteral("提示"));
      QCOMPARE(dialogs.shown[0].text, QStringLiteral("确定要删除选中的任务吗? 不可撤销的哦~"));
    }
    std::vector<std::string> expected;
    for (const QString& name : remaining) expected.push_back(name.toStdString());
    QCOMPARE(names(list), expected);
    QCOMPARE(table->model()->rowCount(), list.rowCount());
    for (int r = 0; r < list.rowCount(); ++r)
      QCOMPARE(shown(*table->model(), r, util::column::name), QString::fromStdString(list.cell(r, util::column::name)));
    QCOMPARE(window.statusText(), status);
  }
};

QTEST_MAIN(TaskListTest)
#include "tasklist_test.moc"
