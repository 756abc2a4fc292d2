// The real program on a real X display, as a desktop meets it: the window's class is the one
// its desktop entry names, it carries an icon, and the keyboard works through X: Return on
// the focused "Salva" starts the download, Esc closes the box that follows and then the window.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <chrono>
#include <functional>
#include <thread>

#include "tests/support/TempFolder.h"
#include "tools/LoopbackHttpServer.h"

namespace {

// What an X tool prints, trimmed; empty when it fails.
QString XTool(const QString& tool, const QStringList& arguments) {
  QProcess process;
  process.start(tool, arguments);
  if (!process.waitForFinished(30000) || process.exitCode() != 0) return {};
  return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// Asks `condition` until it holds, for about 30 s; whether it held.
bool Eventually(const std::function<bool()>& condition) {
  for (int turn = 0; turn < 300; ++turn) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

// The first window whose title is exactly `title`; empty while there is none.
QString WindowTitled(const QString& title) {
  return XTool("xdotool", {"search", "--onlyvisible", "--name", "^" + QRegularExpression::escape(title) + "$"})
      .section('\n', 0, 0);
}

void Key(const QString& window, const QString& key) {
  XTool("xdotool", {"windowfocus", "--sync", window});
  XTool("xdotool", {"key", "--clearmodifiers", key});
}

QString DesktopEntryValue(const QString& key) {
  QFile entry(DESKTOP_ENTRY);
  if (!entry.open(QIODevice::ReadOnly)) return {};
  for (const QString& line : QString::fromUtf8(entry.readAll()).split('\n'))
    if (line.startsWith(key + "=")) return line.mid(key.size() + 1);
  return {};
}

}  // namespace

TEST(WindowOnScreen, ItsClassIsTheDesktopEntrysItHasAnIconAndTheKeyboardWorks) {
  if (XTool("xdotool", {"version"}).isEmpty())
    GTEST_SKIP() << "xdotool is not installed (scripts/setup.sh installs it)";
  TempFolder temp;
  LoopbackHttpServer service([](const HttpRequest& request) {
    HttpReply reply;
    if (request.Target == "/web_download/GetUrlDownload.php") {
      reply.Body =
          R"({"DownloadUrl":"http://)" + request.Header("Host") + R"(/missing.zip","DownloadFileName":"pkg.zip"})";
    } else {
      reply.Status = 404;
      reply.Reason = "Not Found";
    }
    return reply;
  });
  temp.Write("root/Quarnell/Common/qngcommon.ini",
             QByteArray("[SOFTWARE\\QUARNELL\\COMMON]\r\nDownloadServer=") + service.BaseUrl().c_str() + "\r\n");
  QProcess program;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("QT_QPA_PLATFORM", "xcb");
  environment.insert("QUARNELL_ROOT", temp.Path() + "root/");
  environment.insert("HOME", temp.Path() + "home");
  environment.insert("LANG", "C.UTF-8");
  environment.remove("LANGUAGE");
  program.setProcessEnvironment(environment);
  program.start(OMBREVIA_DOWNLOAD_EXE, {});
  const auto stopped = [&program] { return program.state() == QProcess::NotRunning; };

  QString window;
  ASSERT_TRUE(Eventually([&] { return !(window = WindowTitled("Quarnell - download")).isEmpty() || stopped(); }));
  ASSERT_FALSE(window.isEmpty()) << program.readAllStandardError().toStdString();
  ASSERT_TRUE(Eventually([&] { return service.Requests().size() == 1; }));  // the reply is being applied

  // WM_CLASS(STRING) = "ombrevia-download", "ombrevia-download": instance, then class.
  const QString wmClass = XTool("xprop", {"-id", window, "WM_CLASS"});
  const QString startupClass = DesktopEntryValue("StartupWMClass");
  ASSERT_FALSE(startupClass.isEmpty());
  EXPECT_TRUE(wmClass.endsWith(", \"" + startupClass + "\"")) << wmClass.toStdString();
  // xprop draws each size the property holds: at least one is there.
  const QString icon = XTool("xprop", {"-id", window, "_NET_WM_ICON"});
  EXPECT_TRUE(QRegularExpression(R"(^_NET_WM_ICON\(CARDINAL\) = \s*Icon \(\d+ x \d+\):)").match(icon).hasMatch())
      << icon.left(200).toStdString();

  // "Salva" holds the focus once the reply named a package: Return downloads, which fails.
  ASSERT_TRUE(Eventually([&] {
    Key(window, "Return");
    return service.Requests().size() > 1;
  }));
  EXPECT_EQ(service.Requests()[1].Method, "HEAD");
  QString box;
  ASSERT_TRUE(Eventually([&] { return !(box = WindowTitled("ombrevia-download")).isEmpty(); }));
  Key(box, "Escape");
  ASSERT_TRUE(Eventually([&] { return WindowTitled("ombrevia-download").isEmpty(); }));
  EXPECT_FALSE(stopped());  // the box went, the window stays
  Key(window, "Escape");
  ASSERT_TRUE(program.waitForFinished(30000));
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), 0);
}
