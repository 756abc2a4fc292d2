/*
 * Tests the progress band and its helpers against a fake screen and a fake clock: starting,
 * stopping and nesting cycles, the bar's range, caption wrapping, cancelling through the pump,
 * placement above the taskbar, the language switch and the busy-dot positions. Each fixture starts
 * the language module, makes a shown main window the application's main form, and at the end stops
 * every cycle still open before the language shuts down. Steps pump the event queue only after the
 * fake clock has moved more than kProgressPumpIntervalMs, so the tests advance the clock to choose
 * when queued events run.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include "lang/QnLangGlobalDataModule.h"
#include "platform/ui/Application.h"
#include "progress/QnProgressbarForm.h"
#include "tests/support/Fakes.h"

namespace {

class ProgressWindow : public ::testing::Test {
 protected:
  ProgressWindow() {
    LangStartUp();
    application.SetMainForm(&mainWindow);
    mainWindow.show();
  }
  // Cycles nest, and each StopProgress closes one level, so the loop runs until the last one frees
  // ProgressForm.
  ~ProgressWindow() override {
    while (ProgressForm) StopProgress();
    LangShutDown();
  }
  // The expected sizes below (1920 wide, centred in 1080 high) come from this screen's default
  // available area.
  FakeScreen screen;
  FakeClock clock;  // the pump's interval and the fades pass only when told
  Application application{"test"};
  QWidget mainWindow;
};

}  // namespace

TEST_F(ProgressWindow, AnUnknownTotalShowsTheBandWithTheAnimationAndDisablesTheMainWindow) {
  StartProgress("", 0);
  ASSERT_NE(ProgressForm, nullptr);
  EXPECT_TRUE(ProgressForm->isVisible());
  EXPECT_EQ(ProgressForm->ProgressCaption(), "");
  EXPECT_TRUE(ProgressForm->cxLabelTitle->isHidden());
  EXPECT_TRUE(ProgressForm->ProgressBar->isHidden());
  EXPECT_TRUE(ProgressForm->BtnCancel->isHidden());
  EXPECT_TRUE(ProgressForm->HasTicker());
  EXPECT_FALSE(mainWindow.isEnabled());
  EXPECT_EQ(ProgressForm->width(), 1920);
  EXPECT_EQ(ProgressForm->height(), 250);
  // Centred vertically: (1080 - 250) / 2 = 415.
  EXPECT_EQ(ProgressForm->y(), (1080 - 250) / 2);
  EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
  StopProgress();
  EXPECT_EQ(ProgressForm, nullptr);
  EXPECT_TRUE(mainWindow.isEnabled());
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST_F(ProgressWindow, NestedCyclesSaveAndRestoreTheOuterState) {
  StartProgress("Titolo", "first", 10, false);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(StepProgress(""));
  StartProgress("second", 0);
  EXPECT_EQ(ProgressForm->ProgressCaption(), "second");
  // The inner cycle is level 1, so the outer one is level 0.
  EXPECT_EQ(ProgressForm->nLevel, 1);
  StopProgress();
  ASSERT_NE(ProgressForm, nullptr);
  EXPECT_EQ(ProgressForm->ProgressCaption(), "first");
  EXPECT_EQ(ProgressForm->ProgressTitle(), "Titolo");
  // The outer cycle's maximum of 10 and its three steps come back once the inner cycle stops.
  EXPECT_EQ(ProgressForm->ProgressBar->Max(), 10);
  EXPECT_EQ(ProgressForm->ProgressBar->Position(), 3);
  EXPECT_TRUE(ProgressForm->ProgressBar->isVisible());
  EXPECT_TRUE(ProgressForm->HasTicker());  // lives until the outermost stop
  StopProgress();
  EXPECT_EQ(ProgressForm, nullptr);
}

TEST_F(ProgressWindow, StepValueKeepsTheBarWithinItsRange) {
  StartProgress("x", 10);
  // A value of 0 still lands at 1, and 25 is held at the maximum of 10.
  ProgressForm->StepValue("", 0);
  EXPECT_EQ(ProgressForm->ProgressBar->Position(), 1);
  ProgressForm->StepValue("", 25);
  EXPECT_EQ(ProgressForm->ProgressBar->Position(), 10);
  EXPECT_TRUE(StepProgressValue(5));
  EXPECT_EQ(ProgressForm->ProgressBar->Position(), 5);
}

TEST_F(ProgressWindow, ALongCaptionWrapsAndTheBandNeverGetsLower) {
  StartProgress(QString(40, 'W') + " " + QString(60, 'W'), 0);
  EXPECT_TRUE(ProgressForm->cxLabelProgressBar->wordWrap());
  // Once the caption wraps, the label is 800 wide.
  EXPECT_EQ(ProgressForm->cxLabelProgressBar->width(), 800);
  const int tall = ProgressForm->height();
  StartProgress(QString("Elaborazione dei file ").repeated(60), 0);
  EXPECT_GT(ProgressForm->height(), tall);
  const int taller = ProgressForm->height();
  // A short caption after a long one keeps the taller height.
  StartProgress("short", 0);
  EXPECT_EQ(ProgressForm->height(), taller);
}

TEST_F(ProgressWindow, ACancelClickIsNoticedAtTheNextPump) {
  StartProgress("copy", 100, true);
  EXPECT_TRUE(ProgressForm->BtnCancel->isVisible());
  EXPECT_EQ(ProgressForm->BtnCancel->text(), "Interrompi");
  // More than the interval has passed, so the next step pumps.
  clock.Advance(kProgressPumpIntervalMs + 1);
  EXPECT_TRUE(StepProgress(""));  // a pump with nothing waiting; the interval starts again
  QMetaObject::invokeMethod(ProgressForm->BtnCancel, "click", Qt::QueuedConnection);  // a click waiting in the queue
  EXPECT_TRUE(StepProgress(""));                                                      // the queue is not pumped yet
  // At exactly the interval the queue still waits; one more millisecond lets the click run. After
  // that, every step answers false.
  clock.Advance(kProgressPumpIntervalMs);
  EXPECT_TRUE(StepProgress(""));  // nor once the interval has only just passed
  clock.Advance(1);
  EXPECT_FALSE(StepProgress(""));  // pumped: the click arrives
  EXPECT_FALSE(StepProgress(""));
  EXPECT_FALSE(StepProgressValue(3));
}

TEST_F(ProgressWindow, AHandlerRunByTheStepsPumpMayEndTheLastCycle) {
  // A copy with a cancel button; meanwhile a handler waiting in the queue (the main window
  // closing, say) ends every cycle. The copy steps on and ends its own cycle as usual.
  StartProgress("copy", 100, true);
  ASSERT_TRUE(StepProgress("file 1"));
  QMetaObject::invokeMethod(
      qApp,
      [] {
        while (ProgressForm) StopProgress();
      },
      Qt::QueuedConnection);
  clock.Advance(kProgressPumpIntervalMs + 1);
  EXPECT_TRUE(StepProgress("file 2"));  // pumped: the handler ran and freed the window
  EXPECT_EQ(ProgressForm, nullptr);
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  // With no window left, StepProgress answers true and StepProgressValue answers false, the same
  // answers as in WithoutAWindowStepsAnswerAtOnce.
  EXPECT_TRUE(StepProgress("file 3"));
  EXPECT_FALSE(StepProgressValue(4));
  StopProgress();
  EXPECT_TRUE(mainWindow.isEnabled());
}

TEST_F(ProgressWindow, TheBandSitsAboveTheTaskbarWhereverItIs) {
  struct Case {
    QRect available;
    int taskbar;
  };
  // Taskbar height is the screen's 1080 minus the available height: 1080 - 1040 = 40, and a full
  // height gives 0. With a taskbar at the side, the whole 1080 counts.
  for (const Case& c : {Case{{0, 0, 1920, 1040}, 40}, Case{{0, 0, 1920, 1080}, 0}, Case{{60, 0, 1860, 1080}, 1080}}) {
    screen.Available = c.available;
    EXPECT_EQ(TaskbarHeight(), c.taskbar);
  }
  QWidget window;
  window.resize(1920, 300);
  screen.Available = {0, 0, 1920, 1040};
  PlaceWindowAt(&window, 0, 900, paTopLeft);
  // A window at 900 that is 300 high would end at 1200, past the available 1040, so it moves up to
  // 740.
  EXPECT_EQ(window.y(), 1040 - 300);  // moved up to end at the taskbar
  screen.Available = {60, 0, 1860, 1080};
  PlaceWindow(&window, paCenter);
  EXPECT_EQ(window.y(), 0);  // a side taskbar counts the screen's whole height
  QWidget parent;
  parent.resize(200, 100);
  QLabel label(&parent);
  label.resize(50, 21);
  PlaceLabel(&label, paCenter, 0, 0);
  EXPECT_EQ(label.pos(), QPoint(75, 40));  // round(10.5) is 10: halves to even
  PlaceLabel(&label, paBottomRight, -5, 0);
  // At the bottom right with an offset of -5: x = 200 - 50 - 5 = 145 and y = 100 - 21 = 79.
  EXPECT_EQ(label.pos(), QPoint(145, 79));
}

TEST_F(ProgressWindow, WithoutAWindowStepsAnswerAtOnce) {
  EXPECT_TRUE(StepProgress("x"));
  EXPECT_FALSE(StepProgressValue(1));
  StopProgress();
  EXPECT_EQ(ProgressForm, nullptr);
}

TEST_F(ProgressWindow, TheLanguageSwitchesTheButton) {
  // The button's text follows the language made active while the band is up.
  StartProgress("x", 10, true);
  DataModuleQnLangGlobal->siLangDispatcherGlobal->SetActiveLanguage(2);
  EXPECT_EQ(ProgressForm->BtnCancel->text(), "Stop");
  DataModuleQnLangGlobal->siLangDispatcherGlobal->SetActiveLanguage(3);
  EXPECT_EQ(ProgressForm->BtnCancel->text(), "Interrompi");
}

TEST(BusyAnimation, DotCentres) {
  struct Case {
    int phase, width;
    std::vector<int> centres;
  };
  // Each entry holds six centres, and the last is the leading dot. At phase 90 they gather at the
  // middle (500 of 1000), and at phase 91 the trailing dots are ahead of it. Centres scale with
  // the width: phase 45 puts the leading dot at 354 of 1000 and 177 of 500.
  const Case cases[] = {
      {0, 1000, {-85, -65, -45, -25, -13, 0}},  // trailing dots start left of the strip
      {45, 1000, {289, 305, 320, 335, 344, 354}},  {90, 1000, {493, 496, 498, 499, 500, 500}},
      {91, 1000, {506, 503, 501, 500, 500, 500}},  // just past the middle: trailing dots ahead
      {179, 1000, {907, 927, 946, 966, 978, 991}}, {45, 500, {144, 152, 160, 168, 172, 177}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    EXPECT_EQ(BusyDotCentres(c.phase, c.width), c.centres);
  }
}
