// Renders the main window on each page of the feature tree, over demo data, to
// PNG files in the folder named by the first argument. Run under a real X
// server (scripts/screenshots starts one with xvfb-run).

#include <QApplication>
#include <QDir>
#include <QTreeWidget>

#include <cstdio>

#include "ConsoleTesting.h"
#include "Service.h"
#include "uKavreloBaseForm.h"
#include "uSettings.h"

namespace {

const char* const kFiles[fnNodeCount] = {
    "01-inbox",         "02-outbox",          "03-accounts",      "04-users",       "05-groups",
    "06-settings",      "07-settings-database", "08-settings-smtp", "09-settings-commands", "10-settings-modem",
    "11-settings-messages", "12-settings-format", "13-settings-log", "14-commands",   "15-log"};

void Settle() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const QDir folder(QString::fromLocal8Bit(argv[1]));
  if (!folder.exists() && !QDir().mkpath(folder.path())) {
    std::fprintf(stderr, "cannot create %s\n", argv[1]);
    return 1;
  }
  TConsoleRig rig;
  rig.FillDemoData();
  // An installed, stopped service and a signal the modem reported.
  platform::service::TServiceRecord record;
  record.DisplayName = "Kavrelo 3.0";
  record.ImagePath = KAVRELO_BIN_DIR "/KavreloService30";
  platform::service::InstallService("Kavrelo30", record);
  WriteServiceState(19, 0);

  auto form = rig.StartConsole();
  form->resize(900, 600);
  form->AppUpdateTimer();
  int failures = 0;
  for (int node = 0; node < fnNodeCount; ++node) {
    form->SelectFeature(node);
    Settle();
    const QString path = folder.filePath(QString::fromLatin1(kFiles[node]) + QStringLiteral(".png"));
    if (!form->grab().save(path)) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
      ++failures;
    }
  }
  if (rig.Boxes.Unexpected > 0) {
    std::fprintf(stderr, "%d unexpected message boxes\n", rig.Boxes.Unexpected);
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}
