// The installer window against a fake engine: every situation of the view's state table,
// the orders in which its jobs can finish, quitting, the window's size and the translation.
// Each situation is saved as a PNG under screenshots/ in the build folder.

#include "installer/ui/wakelatch_installer_view.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QTranslator>
#include <QWindow>
#include <cstdio>
#include <memory>
#include <string>

#include "installer/ui/fake_engine.h"
#include "installer/ui/kavrel_wakelatch_app.h"
#include "installer/ui/platform_look.h"
#include "installer/ui/window_testing.h"
#include "sandbox/testing/virtual_display.h"

using kavrel::installer::ui::KavrelWakelatchApp;
using kavrel::installer::ui::ProgressIndicator;
using kavrel::installer::ui::PushButton;
using kavrel::installer::ui::WakelatchInstallerView;
using kavrel::installer::ui::testing::FakeEngine;
using kavrel::installer::ui::testing::installAnswers;
using kavrel::installer::ui::testing::Look;
using kavrel::installer::ui::testing::pressInstall;
using kavrel::installer::ui::testing::pressRemove;
using kavrel::installer::ui::testing::probe;
using kavrel::installer::ui::testing::removeAnswers;
using kavrel::installer::ui::testing::Step;
using kavrel::installer::ui::testing::TestWindow;
namespace colors = kavrel::installer::ui::colors;

namespace {

// The view keeps its own copies of these four texts private, so a change of wording there has to
// be repeated here.
const QString ready = QStringLiteral("Ready to install Lid Protection for Kavrel.");
const QString requesting = QStringLiteral("Requesting administrator approval for Lid Protection…");
const QString removing = QStringLiteral("Removing Lid Protection…");
const QString installedAndReady = QStringLiteral("Lid Protection is installed and ready.");
// What the fake engine is told to answer, as std::string like the message of an engine result. The
// view shows such a message unchanged, so the same constants serve as the expected status.
const std::string installed = "Lid Protection installed. Return to Kavrel and arm.";
const std::string notInstalled = "Lid Protection could not be installed.";
const std::string blessError =
    "The operation couldn’t be completed. (CFErrorDomainLaunchd error 4.)";
const std::string removed = "Lid Protection removed. Normal macOS sleep is restored.";
const std::string disarmFirst = "Disarm Kavrel first, then remove Lid Protection.";

QString screenshotFolder() {
  // The macro has to expand to a string literal, since QStringLiteral pastes a prefix onto it
  // while compiling.
  return QStringLiteral(KAVREL_SCREENSHOT_DIR);
}

// Turns a row's name into a file name: "just opened, probe running" becomes
// just-opened-probe-running.png. A name used twice overwrites the earlier picture. When saving
// fails, QVERIFY records the failure but returns from this helper alone, and the calling test goes
// on.
void saveScreenshot(const TestWindow& window, QString name) {
  name.replace(QLatin1Char(' '), QLatin1Char('-'));
  name.remove(QLatin1Char(','));
  QDir().mkpath(screenshotFolder());
  QVERIFY(
      window.picture().save(screenshotFolder() + QLatin1Char('/') + name + QStringLiteral(".png")));
}

}  // namespace

// Lets both types travel through QVariant, which is how Qt Test carries the columns of a data
// table to QFETCH.
Q_DECLARE_METATYPE(QList<Step>)
Q_DECLARE_METATYPE(Look)

class WakelatchInstallerViewTest : public QObject {
  Q_OBJECT

 private slots:
  void stateTable_data();
  void stateTable();
  // Qt Test takes a test's rows from the slot of the same name ending in _data, so quitting is
  // tried in each situation of the state table. That test leaves the "expected" column unread.
  void quitEndsTheAppInEveryState_data() { stateTable_data(); }
  void quitEndsTheAppInEveryState();
  void windowHasFixedContentSizeAndCannotBeResized();
  void engineRunsOnPoolThreadsTheProbeAtLowerPriority();
  void answerAfterTheViewIsGoneIsDropped();
  void keyboardFocusFollowsTheOperationsNeverToQuit();
  void quitAndCloseKeys();
  void fixedTextsAreTranslatedTheStatusNever_data();
  void fixedTextsAreTranslatedTheStatusNever();
};

// Each row gives the steps to play on a new window and the look they must lead to. The order of
// steps matters: the probe and an operation run on different pools, so either may answer first,
// and each answer writes its own part of the view's state.
void WakelatchInstallerViewTest::stateTable_data() {
  QTest::addColumn<QList<Step>>("steps");
  QTest::addColumn<Look>("expected");

  // The values stand in the order in which stateTable() compares them: status, green status,
  // install enabled, installing, remove shown, remove enabled.
  const Look fresh{ready, false, true, false, false, false};
  const Look probedInstalled{installedAndReady, true, false, false, true, true};
  const Look installing{requesting, false, false, true, false, false};
  // The view still counts as installed until the removal answers, so the status stays green and
  // the remove button stays visible but disabled. The progress sits on the install button, as it
  // does for every running operation.
  const Look removalRunning{removing, true, false, true, true, false};
  auto message = [](const std::string& text) { return QString::fromStdString(text); };

  // The situations of the state table.
  QTest::addRow("just opened, probe running") << QList<Step>{} << fresh;
  // A negative probe sets isInstalled to the false it already had and leaves the status alone, so
  // nothing visible changes.
  QTest::addRow("probe negative") << QList<Step>{probe(false)} << fresh;
  QTest::addRow("probe positive") << QList<Step>{probe(true)} << probedInstalled;
  // Checked straight after the press, before the engine has answered.
  QTest::addRow("install running") << QList<Step>{probe(false), pressInstall()} << installing;
  // The status is the engine's message, not the view's own text for a positive probe; the green
  // colour comes from isInstalled.
  QTest::addRow("install succeeded")
      << QList<Step>{probe(false), pressInstall(), installAnswers(true, installed)}
      << Look{message(installed), true, false, false, true, true};
  QTest::addRow("install failed") << QList<Step>{probe(false), pressInstall(),
                                                 installAnswers(false, notInstalled)}
                                  << Look{message(notInstalled), false, true, false, false, false};
  QTest::addRow("removal running") << QList<Step>{probe(true), pressRemove()} << removalRunning;
  QTest::addRow("removal finished")
      << QList<Step>{probe(true), pressRemove(), removeAnswers(true, removed)}
      << Look{message(removed), false, true, false, false, false};

  // Its edges.
  QTest::addRow("removal refused")
      << QList<Step>{probe(true), pressRemove(), removeAnswers(false, disarmFirst)}
      << Look{message(disarmFirst), false, true, false, false, false};
  QTest::addRow("install failed with the platform's error")
      << QList<Step>{probe(false), pressInstall(), installAnswers(false, blessError)}
      << Look{message(blessError), false, true, false, false, false};
  QTest::addRow("installed then removed")
      << QList<Step>{probe(false), pressInstall(), installAnswers(true, installed), pressRemove(),
                     removeAnswers(true, removed)}
      << Look{message(removed), false, true, false, false, false};
  // The probe does not set isWorking, so the install button can be pressed before it has answered.
  QTest::addRow("install pressed while the probe runs")
      << QList<Step>{pressInstall()} << installing;
  // The probe's answer sets isInstalled and replaces the requesting text, but isWorking stays
  // true: remove appears, disabled, while the install button still shows its progress.
  QTest::addRow("probe positive while installing")
      << QList<Step>{pressInstall(), probe(true)}
      << Look{installedAndReady, true, false, true, true, false};
  // The later answer wins: the failed install sets isInstalled back to false and so takes away
  // what the probe had reported.
  QTest::addRow("install fails after a positive probe")
      << QList<Step>{pressInstall(), probe(true), installAnswers(false, notInstalled)}
      << Look{message(notInstalled), false, true, false, false, false};
  QTest::addRow("probe positive after a failed install")
      << QList<Step>{pressInstall(), installAnswers(false, notInstalled), probe(true)}
      << probedInstalled;
  // A negative probe that comes late clears isInstalled without touching the status, so the
  // success message stays, no longer green, and install is offered again.
  QTest::addRow("probe negative after a successful install")
      << QList<Step>{pressInstall(), installAnswers(true, installed), probe(false)}
      << Look{message(installed), false, true, false, false, false};
}

void WakelatchInstallerViewTest::stateTable() {
  QFETCH(QList<Step>, steps);
  QFETCH(Look, expected);

  TestWindow window;
  QVERIFY(window.exposed());
  // The probe starts when the window appears, and only then.
  QTRY_COMPARE(window.engine().calls(FakeEngine::Operation::checkInstalled), 1);
  // Plays the steps in order; the look below is read once, after the last of them.
  QVERIFY(window.perform(steps));

  const Look shown = window.look();
  QCOMPARE(shown.status, expected.status);
  QCOMPARE(shown.green, expected.green);
  QCOMPARE(shown.installEnabled, expected.installEnabled);
  QCOMPARE(shown.installing, expected.installing);
  QCOMPARE(shown.removeShown, expected.removeShown);
  // apply() enables the remove button whenever nothing runs, even while it is hidden, whereas rows
  // such as the fresh one hold false here. The value therefore counts only for a visible button.
  if (expected.removeShown) QCOMPARE(shown.removeEnabled, expected.removeEnabled);
  // Still one: none of the steps may have started a second probe.
  QCOMPARE(window.engine().calls(FakeEngine::Operation::checkInstalled), 1);
  // Reached only when the comparisons above have passed, because a failed QCOMPARE returns from
  // the test; a failing row saves no new picture.
  saveScreenshot(window, QString::fromUtf8(QTest::currentDataTag()));
}

void WakelatchInstallerViewTest::quitEndsTheAppInEveryState() {
  QFETCH(QList<Step>, steps);

  TestWindow window;
  QTRY_COMPARE(window.engine().calls(FakeEngine::Operation::checkInstalled), 1);
  QVERIFY(window.perform(steps));

  // Quit is pressed from within the app's own event loop, which it must end; should it not,
  // the loop is ended with a failure code after a generous while.
  PushButton* quit = window.button("quit");
  // A click on a disabled button would do nothing, and the test would then sit out the guard's
  // whole time.
  QVERIFY(quit->isEnabled());
  // Queued now and run once exec() has started, since quit() has no effect before the loop runs.
  QTimer::singleShot(0, quit, [quit] { QTest::mouseClick(quit, Qt::LeftButton); });
  // A local object, so it stops with the test and cannot end the loop of a later one.
  QTimer guard;
  guard.setSingleShot(true);
  connect(&guard, &QTimer::timeout, qApp, [] { QCoreApplication::exit(1); });
  guard.start(30000);
  // quit() ends the loop with 0, the guard with 1, so the value tells which of them did it.
  QCOMPARE(QApplication::exec(), 0);
}

// With the keyboard alone: the focus shows on the button that has it, stays off Quit while
// an operation runs, and comes back to the button that started it (or to remove, which
// replaces install) when it ends; Space and Return meant for install never quit.
void WakelatchInstallerViewTest::keyboardFocusFollowsTheOperationsNeverToQuit() {
  TestWindow window;
  QWidget* widget = &window.widget();
  widget->activateWindow();
  // QApplication::focusWidget() is null as long as no window of the app is active, and the checks
  // and key presses below depend on it.
  QVERIFY(QTest::qWaitForWindowActive(widget));
  QVERIFY(window.perform(probe(false)));
  PushButton* install = window.button("install");
  PushButton* remove = window.button("remove");
  PushButton* quit = window.button("quit");
  QTRY_COMPARE(QApplication::focusWidget(), install);
  saveScreenshot(window, QStringLiteral("keyboard focus on install"));
  // This test does not call exec(), so a quit would go unnoticed; the spy counts presses of the
  // button instead, over the whole test.
  QSignalSpy quitPressed(quit, &QAbstractButton::clicked);

  // Looks up the focus at each press, so a key goes where the user's key would go at that moment.
  auto press = [](int key) { QTest::keyClick(QApplication::focusWidget(), Qt::Key(key)); };
  press(Qt::Key_Return);  // no default button: nothing happens
  QCOMPARE(window.engine().calls(FakeEngine::Operation::install), 0);
  press(Qt::Key_Space);
  QTRY_COMPARE(window.engine().calls(FakeEngine::Operation::install), 1);
  // install() gives the focus to the view before apply() disables the button. In the other order
  // Qt would pass the focus from the disabled button to the next one, which is Quit.
  QVERIFY(QApplication::focusWidget() != quit);
  saveScreenshot(window, QStringLiteral("keyboard install running"));
  // These three keys land on the view, which holds the focus while the install runs; the count at
  // the end shows that none of them pressed Quit.
  press(Qt::Key_Space);
  press(Qt::Key_Return);
  press(Qt::Key_Escape);
  QVERIFY(window.perform(installAnswers(false, blessError)));
  QCOMPARE(QApplication::focusWidget(), install);
  saveScreenshot(window, QStringLiteral("keyboard focus back on install after a cancel"));

  press(Qt::Key_Space);
  QVERIFY(window.perform(installAnswers(true, installed)));
  // apply() shows and enables the remove button before it calls returnFocus(), which hands the
  // focus only to a visible, enabled widget.
  QCOMPARE(QApplication::focusWidget(), remove);
  saveScreenshot(window, QStringLiteral("keyboard focus on remove after installing"));
  press(Qt::Key_Space);
  QTRY_COMPARE(window.engine().calls(FakeEngine::Operation::remove), 1);
  QVERIFY(QApplication::focusWidget() != quit);
  press(Qt::Key_Space);
  QVERIFY(window.perform(removeAnswers(true, removed)));
  // A finished removal hides the remove button, so the focus goes to install, which is enabled
  // again.
  QCOMPARE(QApplication::focusWidget(), install);

  // Moved by the user meanwhile, the focus stays where they put it.
  press(Qt::Key_Space);
  // Install is disabled and remove is hidden at this point, which leaves Quit as the next stop for
  // Tab.
  QTest::keyClick(widget, Qt::Key_Tab);
  QCOMPARE(QApplication::focusWidget(), quit);
  saveScreenshot(window, QStringLiteral("keyboard focus on quit"));
  // returnFocus() finds that the view no longer has the focus and does nothing, although the
  // install has ended.
  QVERIFY(window.perform(installAnswers(false, blessError)));
  QCOMPARE(QApplication::focusWidget(), quit);
  QCOMPARE(quitPressed.count(), 0);
  QVERIFY(widget->isVisible());
}

// Ctrl+Q quits as the Quit button does; Ctrl+W closes the window as its title bar does.
void WakelatchInstallerViewTest::quitAndCloseKeys() {
  {
    // In a block of its own, so that the closed window is gone before the second one opens.
    TestWindow window;
    window.widget().activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window.widget()));
    QTest::keyClick(&window.widget(), Qt::Key_W, Qt::ControlModifier);
    QVERIFY(!window.widget().isVisible());
  }
  TestWindow window;
  window.widget().activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&window.widget()));
  // Sent from within the loop, for the same reason as the click on Quit in the test above.
  QTimer::singleShot(0, &window.widget(),
                     [&] { QTest::keyClick(&window.widget(), Qt::Key_Q, Qt::ControlModifier); });
  QTimer guard;
  guard.setSingleShot(true);
  connect(&guard, &QTimer::timeout, qApp, [] { QCoreApplication::exit(1); });
  guard.start(30000);
  QCOMPARE(QApplication::exec(), 0);
}

void WakelatchInstallerViewTest::windowHasFixedContentSizeAndCannotBeResized() {
  TestWindow window;
  QWidget* widget = &window.widget();
  const QSize content(420, 360);
  QCOMPARE(widget->size(), content);
  QCOMPARE(widget->minimumSize(), content);
  QCOMPARE(widget->maximumSize(), content);
  // What the window system is told, and what it offers the user.
  QWindow* handle = widget->windowHandle();
  QVERIFY(handle != nullptr);
  QCOMPARE(handle->minimumSize(), content);
  QCOMPARE(handle->maximumSize(), content);
  // With equal minimum and maximum sizes Qt clamps the request, so 600 by 500 leaves the size at
  // 420 by 360.
  widget->resize(600, 500);
  QCOMPARE(widget->size(), content);
  // No title of its own: the window system shows the app's name.
  QVERIFY(widget->windowTitle().isEmpty());
  QCOMPARE(handle->title(), QString());
  // The view within keeps its padding: nothing reaches the window's edges.
  const QRect inner = widget->rect().adjusted(28, 28, -28, -28);
  for (const char* name : {"title", "description", "status"}) {
    const QLabel* label = window.label(name);
    // What it draws: the margin around that is the stack's, shared with the focus rings.
    const QRect area(label->mapTo(widget, label->contentsRect().topLeft()),
                     label->contentsRect().size());
    QVERIFY2(inner.contains(area), name);
    // A label that wraps needs more height the narrower it is; with less than heightForWidth() its
    // last line would be cut off.
    QVERIFY2(label->height() >= label->heightForWidth(label->width()), name);
  }
}

void WakelatchInstallerViewTest::engineRunsOnPoolThreadsTheProbeAtLowerPriority() {
  TestWindow window;
  // One pass through all three operations, so that each has run exactly once when its thread and
  // priority are read.
  QVERIFY(window.perform({probe(false), pressInstall(), installAnswers(true, installed),
                          pressRemove(), removeAnswers(true, removed)}));
  const QThread* mainThread = QThread::currentThread();
  for (auto operation : {FakeEngine::Operation::checkInstalled, FakeEngine::Operation::install,
                         FakeEngine::Operation::remove}) {
    QCOMPARE(window.engine().calls(operation), 1);
    QVERIFY(!window.engine().ranOn(operation, mainThread));
  }
  // The low priority is set on the utility pool, which serves the probe alone. The other pool sets
  // none, so for install and remove the test asks just that it is not the low one.
  QCOMPARE(window.engine().lastPriority(FakeEngine::Operation::checkInstalled),
           QThread::LowPriority);
  QVERIFY(window.engine().lastPriority(FakeEngine::Operation::install) != QThread::LowPriority);
  QVERIFY(window.engine().lastPriority(FakeEngine::Operation::remove) != QThread::LowPriority);
}

void WakelatchInstallerViewTest::answerAfterTheViewIsGoneIsDropped() {
  // Declared outside the block because the two jobs still use it after the widget is gone.
  auto engine = std::make_unique<FakeEngine>();
  {
    auto widget = KavrelWakelatchApp::body(engine->engine());
    widget->show();
    QTRY_COMPARE(engine->calls(FakeEngine::Operation::checkInstalled), 1);
    QTest::mouseClick(widget->findChild<PushButton*>(QStringLiteral("install")), Qt::LeftButton);
    // Waits until the install has reached the engine, so that both jobs are in the middle of their
    // call when the view is destroyed.
    QTRY_COMPARE(engine->calls(FakeEngine::Operation::install), 1);
  }
  // Both jobs finish after their view is gone; their changes must go nowhere.
  engine->answerCheckInstalled(true);
  engine->answerInstall(true, installed);
  // Once both pools are idle, each job has tried to post its change. The view's destructor has
  // detached the link by then, so post() returns without queuing anything. Waiting also keeps the
  // fake engine alive for as long as a job uses it.
  QVERIFY(WakelatchInstallerView::utilityPool().waitForDone(30000));
  QVERIFY(WakelatchInstallerView::userInitiatedPool().waitForDone(30000));
  // Delivers whatever is still queued: a change meant for the destroyed view would run here,
  // within the test.
  QCoreApplication::sendPostedEvents();
}

// "translated" is what loadTranslation() must return for the locale; the remaining columns are the
// exact texts, down to the space before the German ellipsis.
void WakelatchInstallerViewTest::fixedTextsAreTranslatedTheStatusNever_data() {
  QTest::addColumn<QString>("locale");
  QTest::addColumn<bool>("translated");
  QTest::addColumn<QString>("title");
  QTest::addColumn<QString>("install");
  QTest::addColumn<QString>("installing");
  QTest::addColumn<QString>("remove");
  QTest::addColumn<QString>("quit");

  QTest::addRow("German") << "de_DE" << true << "Kavrel-Deckelschutz"
                          << "Deckelschutz installieren"
                          << "Wird installiert …"
                          << "Deckelschutz entfernen"
                          << "Beenden";
  // The same texts as for Germany: a regional locale has to find the translation of its language.
  QTest::addRow("Swiss German") << "de_CH" << true << "Kavrel-Deckelschutz"
                                << "Deckelschutz installieren"
                                << "Wird installiert …"
                                << "Deckelschutz entfernen"
                                << "Beenden";
  // No translation: shown as written.
  QTest::addRow("French") << "fr_FR" << false << "Kavrel Lid Protection"
                          << "Install Lid Protection"
                          << "Installing…"
                          << "Remove Lid Protection"
                          << "Quit";
}

void WakelatchInstallerViewTest::fixedTextsAreTranslatedTheStatusNever() {
  QFETCH(QString, locale);
  QFETCH(bool, translated);
  QFETCH(QString, title);
  QFETCH(QString, install);
  QFETCH(QString, installing);
  QFETCH(QString, remove);
  QFETCH(QString, quit);

  QTranslator translator;
  QCOMPARE(KavrelWakelatchApp::loadTranslation(translator, QLocale(locale)), translated);
  if (translated) QVERIFY(QCoreApplication::installTranslator(&translator));
  // Created after the translator is installed, because the view's constructor already sets its
  // texts through tr().
  TestWindow window;
  QCOMPARE(window.label("title")->text(), title);
  QCOMPARE(window.button("install")->title(), install);
  QCOMPARE(window.button("quit")->title(), quit);
  // The status does not go through tr(), so it reads the same in every row, here and after each
  // step below.
  QCOMPARE(window.label("status")->text(), ready);
  QVERIFY(window.perform(probe(true)));
  QCOMPARE(window.button("remove")->title(), remove);
  QCOMPARE(window.label("status")->text(), installedAndReady);
  saveScreenshot(window, QStringLiteral("translated %1 installed").arg(locale));
  QVERIFY(window.perform(pressRemove()));
  // The install button carries this title during a removal too: apply() picks it by isWorking, not
  // by which operation runs.
  QCOMPARE(window.button("install")->title(), installing);
  QCOMPARE(window.label("status")->text(), removing);
  saveScreenshot(window, QStringLiteral("translated %1 removal running").arg(locale));
  QVERIFY(window.perform(removeAnswers(true, removed)));
  QCOMPARE(window.label("status")->text(), QString::fromStdString(removed));
  // Lets the tests that follow run untranslated. If a check above returns early, the translator's
  // destructor removes it instead.
  if (translated) QCoreApplication::removeTranslator(&translator);
}

int main(int argc, char** argv) {
  std::string error;
  // Has to come before QApplication, which ends the process when it finds no display; this way the
  // reason is printed and the run fails with 1.
  if (!kavrel::sandbox::testing::ensureDisplay(error)) {
    static_cast<void>(std::fprintf(stderr, "no display for the window tests: %s\n", error.c_str()));
    return 1;
  }
  QApplication application(argc, argv);
  KavrelWakelatchApp::prepare(application);
  WakelatchInstallerViewTest test;
  // The exit code is the number of failed tests, so 0 means that all passed.
  return QTest::qExec(&test, argc, argv);
}

#include "wakelatch_installer_view_test.moc"
