// Task lists: columns, numbering, the model following writes from other threads, and the deletion
// of selected replay tasks.

#include <atomic>
#include <thread>
#include <vector>

#include <QElapsedTimer>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include "scripteddialogs.h"
#include "shell/mainwindow.h"
#include "shell/progressdelegate.h"
#include "shell/tasklistmodel.h"
#include "shell/tasktable.h"

using Kind = util::ListKind;

namespace {

// A replay task in the given state; each gets a task ID of its own.
util::ReplayTaskRecord replayRow(util::TaskState state, const std::string& name = "回放") {
  // The counter lasts as long as the process, so numbering goes on from one test method to the
  // next. It is raised before use: the first row made gets the ID 1700000000000-100001, the second
  // 1700000000000-100002.
  static int made = 0;
  util::ReplayTaskRecord task = util::replayTask("https://replay.test/page", "https://replay.test/v.m3u8", name,
                                                 "1700000000000-" + std::to_string(100000 + ++made));
  task.state = state;
  return task;
}

// Sets the progress of the task at row, as a worker's write does.
void setProgressAt(util::TaskList& list, int row, const std::string& text) {
  // The row is passed on unchecked. missingRowsReadEmptyAndIgnoreWrites calls this with rows 5 and
  // -1 and relies on changeAt leaving the store as it was.
  list.changeAt(row, [&text](util::Task& task) { util::setProgressOf(task, text); });
}

// Reads the display role, which is what a view draws. An invalid QVariant turns into an empty
// string, so a cell without data and an empty cell look the same to the callers.
QString shown(const QAbstractItemModel& model, int row, int column) {
  return model.data(model.index(row, column)).toString();
}

// Reads the store, not the model, so a test can check the two apart. The row count and the cells
// are asked for one by one, so no other thread may be moving rows meanwhile.
std::vector<std::string> names(const util::TaskList& list) {
  std::vector<std::string> result;
  for (int r = 0; r < list.rowCount(); ++r) result.push_back(list.cell(r, util::column::name));
  return result;
}

}  // namespace

// Tests the path from a task store to the screen. Tests write to a MemoryTaskList, from this
// thread or others, and a TaskListModel takes the writes over when sync() is called or the event
// loop runs; a removal on the model's own thread shows without either. Some tests build a bare
// store and model, others a whole MainWindow whose questions are answered by ScriptedDialogs.
// QtTest runs the private slots as test cases, and a slot ending in _data supplies the rows for
// the slot of the same name.
class TaskListTest : public QObject {
  Q_OBJECT

private slots:
  // The list column holds the object name by which the test finds the table in the window. The
  // kind travels as an int and is cast back to the enum there.
  void columnsOfTheThreeLists_data() {
    QTest::addColumn<QString>("list");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("lastHeader");
    QTest::newRow("lstGoodsVideo") << "lstGoodsVideo" << int(Kind::Goods) << "GID";
    QTest::newRow("lstVideo") << "lstVideo" << int(Kind::Replay) << "PID";
    QTest::newRow("lstLiveVideo") << "lstLiveVideo" << int(Kind::Live) << "PID";
  }
  // Each list shows the model's column table: its headers, its widths, and its hidden columns.
  void columnsOfTheThreeLists() {
    QFETCH(QString, list);
    QFETCH(int, kind);
    QFETCH(QString, lastHeader);
    ScriptedDialogs dialogs;
    // The window keeps using dialogs after its construction, so dialogs must be declared first:
    // locals are destroyed in reverse order, and it then outlives the window.
    shell::MainWindow window(QDir::tempPath(), dialogs);
    auto* table = window.findChild<shell::TaskTable*>(list);
    QVERIFY(table);
    QCOMPARE(table->model()->columnCount(), util::TaskList::columnCount);
    for (int c = 0; c < util::TaskList::columnCount; ++c) {
      const shell::TaskListModel::Column column = shell::TaskListModel::column(static_cast<Kind>(kind), c);
      QCOMPARE(table->model()->headerData(c, Qt::Horizontal).toString(), QString::fromUtf8(column.header));
      // A width of 0 in the column table stands for a hidden column, which is why the width itself
      // is compared only when it is not 0.
      QCOMPARE(table->isColumnHidden(c), column.width == 0);
      if (column.width) QCOMPARE(table->columnWidth(c), column.width);
    }
    QCOMPARE(table->model()->headerData(util::TaskList::columnCount - 1, Qt::Horizontal).toString(), lastHeader);
  }

  // The headers are texts the user reads, and screen readers announce them: they stay as written.
  void headersAreTheListsOwnTexts() {
    const QStringList headers{"序号", "类型", "网址", "视频", "保存文件名", "状态", "进度", "格式", "临时文件名", "PID"};
    // Also guards the loops below: a failed QCOMPARE leaves the method, so headers[c] is not read
    // past the end of the list.
    QCOMPARE(int(headers.size()), util::TaskList::columnCount);
    for (const Kind kind : {Kind::Goods, Kind::Replay, Kind::Live}) {
      for (int c = 0; c < util::TaskList::columnCount; ++c) {
        const QString expected = kind == Kind::Goods && c == util::column::productId ? QStringLiteral("GID") : headers[c];
        QCOMPARE(QString::fromUtf8(shell::TaskListModel::column(kind, c).header), expected);
      }
    }
  }

  void hiddenColumnsHoldData() {
    util::MemoryTaskList store;
    shell::TaskListModel model(store, Kind::Replay);
    util::ReplayTaskRecord task = replayRow(util::TaskState::Preparing);
    // Replaces the ID made from the counter, whose value depends on which tests ran before, with
    // one the test can expect.
    task.taskId = "1700000000999-000001";
    const int row = store.add(task);
    model.sync();
    QCOMPARE(shown(model, row, util::column::stream), QStringLiteral("https://replay.test/v.m3u8"));
    QCOMPARE(shown(model, row, util::column::taskId), QStringLiteral("1700000000999-000001"));
  }

  void rowsAreNumberedByTheirIndexWhenAdded() {
    ScriptedDialogs dialogs;
    // One prepared answer for the one question that the delete button asks; true confirms the
    // deletion.
    dialogs.answers = {true};
    shell::MainWindow window(QDir::tempPath(), dialogs);
    util::MemoryTaskList& list = window.replayList();
    for (const char* name : {"a", "b", "c"}) list.add(replayRow(util::TaskState::Preparing, name));
    // The number is the row's index at the time of adding, plus one: "c" goes in at index 2 and
    // gets 3.
    QCOMPARE(list.cell(2, util::column::number), std::string("3"));

    auto* table = window.findChild<shell::TaskTable*>(QStringLiteral("lstVideo"));
    // The table can select a row only once its model has it, so the rows added to the store are
    // synced first.
    table->taskModel()->sync();
    table->selectRow(0);
    // Removes "a". Now "b" is row 0 and "c" is row 1, and they keep the numbers 2 and 3.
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
    // The store holds one row, so 5 lies past its end and -1 before its start. Neither write may
    // add a row or fail.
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
    // The spies are attached after the first sync, so the eight rows it inserted are not counted.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);

    // The GUI thread runs no events while the writers run, so all their writes meet one sync.
    constexpr int writesPerThread = 5000;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([&store, t] {
        // Thread t alternates between rows 2t and 2t + 1, so no two threads write the same row and
        // each row's last text is predictable. Thread 3 has rows 6 and 7, and its last write, i =
        // 4999, is odd and goes to row 7 as "3:4999".
        for (int i = 0; i < writesPerThread; ++i)
          setProgressAt(store, (t * 2) + (i % 2), std::to_string(t) + ":" + std::to_string(i));
        // The order in which the four threads add their rows is open, so rows 8 to 11 are compared
        // with the store further down, not with fixed names.
        store.add(replayRow(util::TaskState::Downloading, "added by " + std::to_string(t)));
      });
    for (auto& writer : writers) writer.join();
    // The store already has 12 rows, but the model changes on its own thread and that thread has
    // not handled events yet.
    QCOMPARE(model.rowCount(), 8);

    // QTRY_COMPARE runs the event loop while it waits, which lets the pending sync happen.
    QTRY_COMPARE(model.rowCount(), 12);
    // All 4 × 5000 = 20000 progress writes must arrive as a single signal, and the four added rows
    // as a single insertion.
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
    // Joining at once fixes the order: the write to row 2 is complete before the removal shifts
    // the rows.
    std::thread([&store] { setProgressAt(store, 2, "50%"); }).join();
    store.removeRow(0);  // before the write has been synced: "c" is now row 1
    // A removal made on the model's own thread shows without a sync, while the progress write is
    // still pending.
    QCOMPARE(model.rowCount(), 2);
    // The pending write was made for row 2, which no longer exists. The sync must put it on row 1,
    // where "c" has moved.
    model.sync();
    QCOMPARE(shown(model, 1, util::column::name), QStringLiteral("c"));
    QCOMPARE(shown(model, 1, util::column::progress), QStringLiteral("50%"));
  }

  void removalOnAnotherThreadRebuildsTheCopy() {
    util::MemoryTaskList store;
    shell::TaskListModel model(store, Kind::Replay);
    for (const char* name : {"a", "b", "c"}) store.add(replayRow(util::TaskState::Preparing, name));
    model.sync();
    // The second call counts rows after the removal, so the state goes to "b", which was row 1 and
    // is now row 0. Both changes are in the store before the model's thread handles any event.
    std::thread([&store] {
      store.removeRow(0);
      util::TaskRow::at(store, 0).setState(util::TaskState::Done);
    }).join();
    QTRY_COMPARE(model.rowCount(), 2);
    QCOMPARE(shown(model, 0, util::column::name), QStringLiteral("b"));
    QCOMPARE(shown(model, 0, util::column::state), QStringLiteral("下载完成"));
    QCOMPARE(shown(model, 1, util::column::name), QStringLiteral("c"));
  }

  // A writer adds, changes and removes rows while the window's thread syncs and removes rows it
  // finds by their task IDs. Every row the model shows holds its own task's cells (each task's
  // name and progress carry its ID) and the model ends as the store does.
  void rowsFollowTheirTasksWhileAnotherThreadMovesThem() {
    util::MemoryTaskList store;
    shell::TaskListModel model(store, Kind::Replay);
    // The writer removes only its own tasks, the window only the others ("?w"), so that each
    // removal here finds its task.
    const auto taskNamed = [](int i) {
      util::ReplayTaskRecord task = replayRow(util::TaskState::Downloading);
      task.title = "n" + task.taskId;
      // Odd tasks belong to the window and even ones to the writer: i = 3 ends in "?3w", i = 4 in
      // "?4". The loop below finds the window's tasks by that last letter.
      task.streamAddress += "?" + std::to_string(i) + (i % 2 ? "w" : "");
      return task;
    };
    // These are in place before the writer starts. Its list of own tasks begins empty, so the even
    // ones among these ten are never removed, and the odd ones are there for the window.
    for (int i = 0; i < 10; ++i) store.add(taskNamed(i));
    std::atomic<bool> done = false;
    // A failed check returns from the method while the writer may still be running. The jthread
    // then joins in its destructor, and because it is declared after store, model and done, that
    // happens before they are destroyed.
    std::jthread writer([&] {
      std::vector<std::string> own;
      for (int i = 0; i < 3000; ++i) {
        const util::ReplayTaskRecord task = taskNamed(i);
        store.add(task);
        // Finds the row by task ID, not by the index that add returned, since a removal by the
        // window may have shifted the rows in between.
        util::TaskRow(store, task.taskId).setProgress(task.taskId + ":" + std::to_string(i));
        if (i % 2 == 0) own.push_back(task.taskId);
        // At i = 10 the sixth even task is added, and the one from i = 0 is removed. From then on
        // the writer keeps its five newest tasks in the list.
        if (own.size() > 5) {  // from the middle of the list: the rows below it move up
          store.removeTask(own.front());
          own.erase(own.begin());
        }
      }
      done = true;
    });
    int checked = 0, removedHere = 0;
    QElapsedTimer spent;
    spent.start();
    // The time limit ends the checking if the writer is slow; the join below still waits for it to
    // finish.
    while (!done && spent.elapsed() < 20000) {
      QCoreApplication::processEvents();
      model.sync();
      int windowsRow = -1;
      // The writer goes on changing the store during this loop, but the model takes changes over
      // on this thread, so its rows hold still while they are checked against each other.
      for (int r = 0; r < model.rowCount(); ++r) {
        const QString id = model.taskIdAt(r);
        QCOMPARE(shown(model, r, util::column::name), QStringLiteral("n") + id);
        const QString progress = shown(model, r, util::column::progress);
        // Empty is allowed because a sync may fall between the writer's add and its setProgress,
        // and the ten rows added at the start never get any progress.
        QVERIFY2(progress.isEmpty() || progress.startsWith(id + QStringLiteral(":")), qPrintable(progress));
        QCOMPARE(model.rowOf(id), r);
        if (windowsRow < 0 && shown(model, r, util::column::stream).endsWith(QLatin1Char('w'))) windowsRow = r;
        ++checked;
      }
      // Removes at most one task per pass, after the rows have been checked. It goes by ID because
      // the store's row numbers may already differ from the model's.
      if (windowsRow >= 0) {
        const QString id = model.taskIdAt(windowsRow);
        store.removeTask(id.toStdString());
        QCOMPARE(model.rowOf(id), -1);  // shown at once
        ++removedHere;
      }
    }
    writer.join();
    QVERIFY(done);
    // Takes over what the writer did after the last pass of the loop, so that the two can be
    // compared cell by cell.
    model.sync();
    // This and the next check keep the test from passing when the loop checked no row or the
    // window removed none.
    QVERIFY(checked > 0);
    QVERIFY(removedHere > 0);
    QCOMPARE(model.rowCount(), store.rowCount());
    for (int r = 0; r < store.rowCount(); ++r)
      for (int c = 0; c < util::TaskList::columnCount; ++c)
        if (c != util::column::progress) QCOMPARE(shown(model, r, c), QString::fromStdString(store.cell(r, c)));
  }

  // The test names each task after its starting row, so remaining lists the original row numbers
  // that must survive. An expected question is marked by asked, and answers holds the replies to
  // it.
  void deleteSelectedTasks_data() {
    QTest::addColumn<QStringList>("states");
    QTest::addColumn<QList<int>>("selected");
    QTest::addColumn<QList<bool>>("answers");
    QTest::addColumn<QStringList>("remaining");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<QString>("status");
    const QString done = QStringLiteral("已删除选中的任务!");
    // Row 1 is the one being downloaded, and deletion must pass over it.
    const QStringList four{"准备中...", "下载中...", "下载完成", "解析出错"};
    QTest::newRow("running row stays") << four << QList<int>{0, 1, 2} << QList<bool>{true}
                                       << QStringList{"1", "3"} << true << done;
    // The question still comes and the closing message is the usual one, though no row is removed.
    QTest::newRow("every selected row running")
        << four << QList<int>{1} << QList<bool>{true} << QStringList{"0", "1", "2", "3"} << true << done;
    QTest::newRow("cancel deletes nothing") << four << QList<int>{0, 2} << QList<bool>{false}
                                            << QStringList{"0", "1", "2", "3"} << true << "";
    QTest::newRow("no selection") << four << QList<int>{} << QList<bool>{}
                                  << QStringList{"0", "1", "2", "3"} << false
                                  << "没有选择要操作的任务，无法操作!";
    // The rows are selected out of order. Each removal shifts the rows after it, so deleting by
    // stale row numbers would hit the wrong tasks; rows 0, 2 and 3 must go and leave "1".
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
    // The state texts in the data must be ones that stateFromText knows, since its result is
    // dereferenced directly.
    for (int r = 0; r < states.size(); ++r)
      list.add(replayRow(*util::stateFromText(states[r].toStdString()), std::to_string(r)));
    auto* table = window.findChild<shell::TaskTable*>(QStringLiteral("lstVideo"));
    table->taskModel()->sync();
    // Select without Clear adds to the selection, so the chosen rows pile up, and Rows widens the
    // single index to its whole row.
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
    // No sync comes before this: the click removed the rows on the model's own thread, so the
    // table must already match the store.
    QCOMPARE(table->model()->rowCount(), list.rowCount());
    for (int r = 0; r < list.rowCount(); ++r)
      QCOMPARE(shown(*table->model(), r, util::column::name), QString::fromStdString(list.cell(r, util::column::name)));
    QCOMPARE(window.statusText(), status);
  }

  // The progress column as the window shows it: the cell's text first, then the task's figures; a
  // bar whose fraction is the cell's percentage where the list's tasks have one.
  void progressColumnShowsTheCellThenTheFigures_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("cell");
    QTest::addColumn<qlonglong>("bytes");
    QTest::addColumn<qlonglong>("rate");
    QTest::addColumn<qlonglong>("left");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("thousandths");  // -1: drawn as text
    const int goods = static_cast<int>(Kind::Goods), replay = static_cast<int>(Kind::Replay),
              live = static_cast<int>(Kind::Live);
    const int running = static_cast<int>(util::TaskState::Downloading), done = static_cast<int>(util::TaskState::Done);
    // Units are decimal: 12,400,000 bytes read 12.4 MB and 2,100,000 a second read 2.1 MB/s. The
    // time left is -1, meaning unknown, and is left out. 60 % makes 600 thousandths.
    QTest::newRow("batch running") << goods << running << "60 % (3 / 5)" << 12'400'000LL << 2'100'000LL << -1LL
                                   << "60 % (3 / 5) · 12.4 MB · 2.1 MB/s" << 600;
    // The rate is still set in the figures, but a finished task must not show it.
    QTest::newRow("batch ended: no rate") << goods << done << "100 % (5 / 5)" << 12'400'000LL << 2'100'000LL << -1LL
                                          << "100 % (5 / 5) · 12.4 MB" << 1000;
    // 83 seconds read 00:01:23, and 37.5 % makes 375 thousandths, which is why the bar counts in
    // thousandths and not in whole percent.
    QTest::newRow("repair mode with time left") << replay << running << "37.5 % (3 / 8)" << 4'500'000LL << 900'000LL
                                                << 83LL << "37.5 % (3 / 8) · 4.5 MB · 900 KB/s · 剩余 00:01:23" << 375;
    // The cell holds a running time without a percentage, so there is no fraction to draw and the
    // column stays text.
    QTest::newRow("replay's time, no fraction") << replay << running << "00:41:07.52" << 215'000'000LL << -1LL << -1LL
                                                << "00:41:07.52 · 215 MB" << -1;
    QTest::newRow("recording") << live << running << "00:12:34.56" << 215'000'000LL << 1'000'000LL << -1LL
                               << "00:12:34.56 · 215 MB · 1.0 MB/s" << -1;
    QTest::newRow("nothing yet") << goods << running << "" << -1LL << -1LL << -1LL << "" << -1;
  }
  void progressColumnShowsTheCellThenTheFigures() {
    QFETCH(int, kind);
    QFETCH(int, state);
    QFETCH(QString, cell);
    QFETCH(qlonglong, bytes);
    QFETCH(qlonglong, rate);
    QFETCH(qlonglong, left);
    QFETCH(QString, text);
    QFETCH(int, thousandths);
    util::MemoryTaskList store;
    util::Task task = util::liveTask("https://live.test/r", "https://live.test/s.flv", "t", "1700000000000-000001");
    if (kind == static_cast<int>(Kind::Goods)) task = util::productTask("https://shop.test/g", "p", "7", "1700000000000-000001");
    if (kind == static_cast<int>(Kind::Replay)) task = util::replayTask("", "https://r.test/v.m3u8", "r", "1700000000000-000001");
    util::setStateOf(task, static_cast<util::TaskState>(state));
    util::setProgressOf(task, cell.toStdString());
    util::setFiguresOf(task, {bytes, rate, left});
    store.add(task);
    // The row is already in the store and no sync follows, so the model has to take in existing
    // rows when it is built.
    shell::TaskListModel model(store, static_cast<Kind>(kind));
    shell::TaskTable table(&model, static_cast<Kind>(kind));
    const QModelIndex index = model.index(0, util::column::progress);
    QCOMPARE(index.data().toString(), text);
    QVERIFY(cell.isEmpty() || index.data().toString().startsWith(cell));
    // The store's cell, which fetchora-cli prints, is the cell alone.
    QCOMPARE(QString::fromStdString(store.cell(0, util::column::progress)), cell);
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, 150, 20);
    QStyleOptionProgressBar bar;
    // barFor reports whether there is a bar to draw. When it returns false the contents of bar are
    // not checked.
    QCOMPARE(shell::ProgressDelegate::barFor(option, index, bar), thousandths >= 0);
    if (thousandths >= 0) {
      QCOMPARE(bar.progress, thousandths);
      QCOMPARE(bar.maximum, 1000);
      QCOMPARE(bar.text, text);
    }
    QVERIFY(qobject_cast<shell::ProgressDelegate*>(table.itemDelegateForColumn(util::column::progress)));
  }

  // Figures that change with no cell (a batch's bytes between two finished files) reach the view.
  void figuresWithoutACellChangeReachTheView() {
    util::MemoryTaskList store;
    util::ProductTask product = util::productTask("https://shop.test/g", "p", "7", "1700000000000-000002");
    product.state = util::TaskState::Downloading;
    product.progress = "20 % (1 / 5)";
    const int row = store.add(product);
    shell::TaskListModel model(store, Kind::Goods);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // Leaves the progress cell at "20 % (1 / 5)" and changes the figures alone. The -1 for the
    // time left keeps that part out of the text.
    util::TaskRow(store, product.taskId).setFigures({3'000'000, 500'000, -1});
    QTRY_COMPARE(shown(model, row, util::column::progress), QStringLiteral("20 % (1 / 5) · 3.0 MB · 500 KB/s"));
    // Without dataChanged a view would not know to repaint, even though the model returns the new
    // text. The number of signals is left open.
    QVERIFY(!changed.isEmpty());
  }
};

// Supplies main() with the application object that the widgets need. The Q_OBJECT class is defined
// in this .cpp, so its moc output is included after it.
QTEST_MAIN(TaskListTest)
#include "tasklist_test.moc"
