// Every test executable runs with one offscreen toolkit instance, no proxy, and a runtime
// folder of its own when the session gives none (session tables live there).
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // The servers the tests talk to are on loopback: a proxy of the machine the tests run on
  // must not stand between them (the proxy tests set their own).
  for (const char* proxy :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    qunsetenv(proxy);
  QTemporaryDir runtimeFolder;  // made owner-only, as a session's runtime folder is
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && runtimeFolder.isValid())
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeFolder.path()));
  QApplication toolkit(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
