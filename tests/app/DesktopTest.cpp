// The real program as the desktop and a terminal start it: --help and --version answered
// without a window, a display or a query; no display, or one that does not answer, said
// plainly with exit code 1; an argument it does not take refused with exit code 2.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include "tests/support/TempFolder.h"
#include "tools/LoopbackHttpServer.h"

namespace {

struct Outcome {
  int exitCode = -1;
  QProcess::ExitStatus status = QProcess::CrashExit;
  QString out, err;
};

// The service the program would ask; a test that wants no query sees it asked nothing.
class ProgramRun : public ::testing::Test {
 protected:
  ProgramRun() : service([](const HttpRequest&) { return HttpReply(); }) {
    temp.Write("root/Quarnell/Common/qngcommon.ini",
               QByteArray("[SOFTWARE\\QUARNELL\\COMMON]\r\nDownloadServer=") + service.BaseUrl().c_str() + "\r\n");
  }

  // Runs the program with `arguments`, in a fresh root and home, without any display unless
  // `variables` names one ("NAME=value"; "NAME=" removes NAME).
  Outcome Start(const QStringList& arguments, const QStringList& variables = {}) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "LANGUAGE", "LC_ALL", "LC_MESSAGES"})
      environment.remove(name);
    environment.insert("LANG", "C.UTF-8");
    environment.insert("QUARNELL_ROOT", temp.Path() + "root/");
    environment.insert("HOME", temp.Path() + "home");
    for (const QString& variable : variables) {
      const QString name = variable.section('=', 0, 0), value = variable.section('=', 1);
      if (value.isEmpty())
        environment.remove(name);
      else
        environment.insert(name, value);
    }
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(OMBREVIA_DOWNLOAD_EXE, arguments);
    Outcome run;
    if (!program.waitForFinished(60000)) {
      ADD_FAILURE() << "the program did not end";
      program.kill();
      program.waitForFinished();
    }
    run.exitCode = program.exitCode();
    run.status = program.exitStatus();
    run.out = QString::fromUtf8(program.readAllStandardOutput());
    run.err = QString::fromUtf8(program.readAllStandardError());
    return run;
  }

  TempFolder temp;
  LoopbackHttpServer service;
};

// An X display number nobody serves on this machine.
QString UnservedDisplay() {
  for (int number = 4321;; ++number)
    if (!QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number))) return QStringLiteral(":%1").arg(number);
}

}  // namespace

TEST_F(ProgramRun, HelpAndVersionAreAnsweredOnStandardOutputWithoutAWindowOrAQuery) {
  struct Case {
    QStringList arguments;
    const char* language;  // LANGUAGE, "" for none
    QString firstLine;
  };
  const Case cases[] = {
      {{"--help"}, "", "Uso: ombrevia-download [--help] [--version]"},
      {{"-h"}, "", "Uso: ombrevia-download [--help] [--version]"},
      {{"--help"}, "en", "Usage: ombrevia-download [--help] [--version]"},
      {{"--help"}, "de:en", "Usage: ombrevia-download [--help] [--version]"},
      {{"--version"}, "", "ombrevia-download 1.0.0"},
      {{"--version"}, "en", "ombrevia-download 1.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString() + " " + c.language);
    const Outcome run = Start(c.arguments, {QStringLiteral("LANGUAGE=") + c.language});
    EXPECT_EQ(run.status, QProcess::NormalExit);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.section('\n', 0, 0), c.firstLine) << run.out.toStdString();
    EXPECT_EQ(run.err, "");
  }
  EXPECT_EQ(service.Requests().size(), 0u);
}

TEST_F(ProgramRun, WithoutADisplayItSaysSoAndEndsWithExitCode1) {
  struct Case {
    QStringList variables;
    QString firstLine;
  };
  const QString display = UnservedDisplay();
  const Case cases[] = {
      {{}, "ombrevia-download: nessuno schermo grafico a disposizione, la finestra non può essere aperta."},
      {{"LANGUAGE=en"}, "ombrevia-download: no graphical display is available, so the window cannot open."},
      {{"DISPLAY=" + display},
       "ombrevia-download: lo schermo grafico \"" + display + "\" non risponde, la finestra non può essere aperta."},
      {{"DISPLAY=" + display, "LANGUAGE=en"},
       "ombrevia-download: the graphical display \"" + display + "\" does not answer, so the window cannot open."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variables.join(' ').toStdString());
    const Outcome run = Start({}, c.variables);
    EXPECT_EQ(run.status, QProcess::NormalExit);  // no abort
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err.section('\n', 0, 0), c.firstLine) << run.err.toStdString();
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(service.Requests().size(), 0u);
}

TEST_F(ProgramRun, AnArgumentItDoesNotTakeIsRefusedWithExitCode2) {
  const Outcome run = Start({"--bogus"}, {"QT_QPA_PLATFORM=offscreen"});
  EXPECT_EQ(run.status, QProcess::NormalExit);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_TRUE(
      run.err.contains("ombrevia-download: argomento sconosciuto \"--bogus\".\nVedere \"ombrevia-download "
                       "--help\"."))
      << run.err.toStdString();
  EXPECT_EQ(service.Requests().size(), 0u);
}
