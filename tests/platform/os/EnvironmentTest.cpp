/*
 * Checks how SystemEnvironment finds the downloads folder and the system root from environment
 * variables, each case setting them through a ScopedEnvironment that lasts one iteration.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "platform/os/Environment.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"

// The downloads folder as the session names it: the variable, else the user's folder
// settings, else ~/Downloads.
TEST(SystemEnvironment, DownloadsFolder) {
  TempFolder home;
  // The settings file names the folder through $HOME, so the expected path follows the HOME that
  // each case sets below.
  home.Write("with-settings/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Scaricati\"\n");
  QDir().mkpath(home.Path() + "without-settings");
  struct Case {
    const char* name;
    QByteArray variable;
    const char* configFolder;
    QString expected;
  };
  // The absolute variable comes back without its trailing slash; the relative one is passed over
  // for the settings file.
  const Case cases[] = {
      {"variable", "/srv/downloads/", "with-settings", "/srv/downloads"},
      {"relative-variable-ignored", "Downloads", "with-settings", home.Path() + "Scaricati"},
      {"folder-settings", "", "with-settings", home.Path() + "Scaricati"},
      {"neither", "", "without-settings", home.Path() + "Downloads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // home.Path() ends in a slash, as the expected paths append to it directly, so HOME gets the
    // cleaned form without one.
    const ScopedEnvironment variables({{"XDG_DOWNLOAD_DIR", c.variable},
                                       {"HOME", QFile::encodeName(QDir::cleanPath(home.Path()))},
                                       {"XDG_CONFIG_HOME", QFile::encodeName(home.Path() + c.configFolder)}});
    EXPECT_EQ(SystemEnvironment().DownloadsFolder(), c.expected);
  }
}

TEST(SystemEnvironment, RootFromTheVariable) {
  {
    // A root from the variable gains a trailing slash, like the default /opt/ below.
    const ScopedEnvironment variables({{"QUARNELL_ROOT", "/srv/quarnell"}});
    EXPECT_TRUE(SystemEnvironment().RootOverridden());
    EXPECT_EQ(SystemEnvironment().SystemRoot(), "/srv/quarnell/");
  }
  const ScopedEnvironment variables({{"QUARNELL_ROOT", ""}});
  EXPECT_FALSE(SystemEnvironment().RootOverridden());
  EXPECT_EQ(SystemEnvironment().SystemRoot(), "/opt/");
}
