/*
 * Builds and runs the console's main window. The constructor builds the menus, toolbar, navigation
 * tree and empty page frames, then the database module and the pages. FormCreate runs the start-up
 * steps in order behind the splash screen. Tab bars are hidden, so pages change only through the
 * tree: FeatureViewChange shows the page for a node, and the tab-change handlers map an index back
 * to a node. FNavigating stops those handlers from echoing the tab changes FeatureViewChange makes
 * itself.
 */
#include "uKavreloBaseForm.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMenuBar>
#include <QSplitter>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "uAccountsPages.h"
#include "uCommandsPage.h"
#include "uCreateTablesDialog.h"
#include "uDatabaseSetupDialog.h"
#include "uKavreloAboutDialog.h"
#include "uLogPage.h"
#include "uMessagePages.h"
#include "uPINLockUnlockSIMDialog.h"
#include "uSplashScreen.h"
#include "uServiceController.h"
#include "uSettings.h"
#include "uStatusPanels.h"
#include "uStoreAccess.h"

namespace {

// Entry i is the text of tree node i. A level-1 node in kNodeLevels hangs under the nearest
// level-0 node before it. So Users and Groups sit under Accounts, and the seven nodes from
// Database to Log sit under Settings. The later "Commands" and "Log" are top-level pages.
const char* const kNodeTexts[fnNodeCount] = {
    "Inbox",    "Outbox", "Accounts", "Users",   "Groups",   "Settings",       "Database", "Smtp",
    "Commands", "Modem",  "Messages", "Message Format", "Log", "Commands", "Log"};
// The six level-0 entries follow the order of the AddMainPage calls in BuildPages. That is why
// indexOfTopLevelItem gives the index of a node's main tab.
const int kNodeLevels[fnNodeCount] = {0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 0, 0};

// The header of a page: bold white text on blue.
QLabel* NewHeader(const QString& caption, QWidget* parent) {
  auto* label = new QLabel(caption, parent);
  // Without autoFillBackground the label would not paint the palette's Window colour.
  label->setAutoFillBackground(true);
  QPalette palette = label->palette();
  palette.setColor(QPalette::Window, QColor(58, 110, 165));
  palette.setColor(QPalette::WindowText, Qt::white);
  label->setPalette(palette);
  QFont font = label->font();
  font.setBold(true);
  label->setFont(font);
  label->setMinimumHeight(22);
  return label;
}

QVBoxLayout* NewPageLayout(QWidget* page) {
  // Zero margins let a page header reach the edges of its page.
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  return layout;
}

}  // namespace

// BuildFeatureView must run before BuildPages, because AddMainPage adds its tabs to
// MainPageControl, which BuildFeatureView creates.
TBaseForm::TBaseForm(TMessageBoxes& boxes, QWidget* parent) : QMainWindow(parent), FBoxes(boxes) {
  setObjectName(QStringLiteral("BaseForm"));
  setWindowTitle(QStringLiteral("Kavrelo 3.0"));
  resize(640, 480);
  setMinimumSize(640, 480);
  BuildMenus();
  BuildToolBar();
  BuildFeatureView();
  BuildPages();
  StatusBar1 = new TStatusPanels(this);
  setStatusBar(StatusBar1);
  AppUpdate = new QTimer(this);
  AppUpdate->setObjectName(QStringLiteral("AppUpdate"));
  connect(AppUpdate, &QTimer::timeout, this, &TBaseForm::AppUpdateTimer);
  // ServiceControllerDone is called each time the controller reports Done.
  FServiceController = std::make_unique<TServiceController>();
  connect(FServiceController.get(), &TServiceController::Done, this, &TBaseForm::ServiceControllerDone);
  // The pages are made on the module; it connects in FormCreate.
  FDatabase = std::make_unique<TDmGUIDatabase>();
  // CreatePages needs FDatabase, and ConnectPageActions needs the pages it creates, so these three
  // steps keep this order.
  CreatePages();
  ConnectPageActions();
}

TBaseForm::~TBaseForm() = default;

// ---------------------------------------------------------------- frame

void TBaseForm::BuildMenus() {
  QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
  QMenu* fileNew = file->addMenu(QStringLiteral("&New"));
  newSMSMenuItem = fileNew->addAction(QStringLiteral("SMS Message"), this, &TBaseForm::ShowSendSMSDialogNew);
  // Connected to the pages by ConnectPageActions.
  newUserMenuItem = fileNew->addAction(QStringLiteral("User"));
  newGroupMenuItem = fileNew->addAction(QStringLiteral("Group"));
  newCommandMenuItem = fileNew->addAction(QStringLiteral("Command"));
  file->addSeparator();
  // Exit quits the application itself rather than only closing this window.
  exitMenuItem = file->addAction(QStringLiteral("E&xit"), qApp, &QApplication::quit);

  QMenu* tools = menuBar()->addMenu(QStringLiteral("&Tools"));
  serviceStateMenuItem = tools->addAction(QStringLiteral("Service State"), this, &TBaseForm::ToggleService);
  QMenu* odbc = tools->addMenu(QStringLiteral("ODBC"));
  connectionSetupMenuItem = odbc->addAction(QStringLiteral("Connection Setup"), this, &TBaseForm::SetupConnection);
  createTablesMenuItem = odbc->addAction(QStringLiteral("Create Tables"), this, &TBaseForm::CreateTables);
  QMenu* sim = tools->addMenu(QStringLiteral("SIM Card Tools"));
  LockUnlockSIMMenuItem = sim->addAction(QStringLiteral("PIN Lock/Unlock SIM"), this, &TBaseForm::LockUnlockSIM);
  tools->addSeparator();
  runOstrelMenuItem = tools->addAction(QStringLiteral("Run Setup Program (Ostrel)"), this, &TBaseForm::RunOstrel1Click);

  QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
  supportWebsiteMenuItem =
      help->addAction(QStringLiteral("Go to Support Website"), this, &TBaseForm::OpenSupportWebsite);
  aboutMenuItem = help->addAction(QStringLiteral("About"), this, &TBaseForm::ShowAbout);
}

void TBaseForm::BuildToolBar() {
  // Gives each toolbar button the same hint as tool tip, status tip and accessible description.
  // The shown text is also its accessible name.
  auto addButton = [this](QToolBar* bar, const QString& name, const QString& text, const QString& hint,
                          QStyle::StandardPixmap icon) {
    auto* button = new QToolButton(bar);
    button->setObjectName(name);
    button->setText(text);
    button->setToolTip(hint);
    button->setStatusTip(hint);
    button->setAccessibleName(text);
    button->setAccessibleDescription(hint);
    button->setIcon(style()->standardIcon(icon));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setAutoRaise(true);
    bar->addWidget(button);
    return button;
  };
  QToolBar* ToolBar2 = addToolBar(QStringLiteral("ToolBar2"));
  ToolBar2->setObjectName(QStringLiteral("ToolBar2"));
  ToolBar2->setMovable(false);
  newMessageToolButton = addButton(ToolBar2, QStringLiteral("newMessageToolButton"), QStringLiteral("New SMS"),
                                   QStringLiteral("Compose new SMS message"), QStyle::SP_FileIcon);
  ToolButton2 = addButton(ToolBar2, QStringLiteral("ToolButton2"), QStringLiteral("New User"),
                          QStringLiteral("Create new user"), QStyle::SP_FileDialogNewFolder);
  ToolButton3 = addButton(ToolBar2, QStringLiteral("ToolButton3"), QStringLiteral("New Group"),
                          QStringLiteral("Create new user group"), QStyle::SP_DirIcon);
  ToolButton4 = addButton(ToolBar2, QStringLiteral("ToolButton4"), QStringLiteral("New Command"),
                          QStringLiteral("Create new command"), QStyle::SP_CommandLink);
  connect(newMessageToolButton, &QToolButton::clicked, this, &TBaseForm::ShowSendSMSDialogNew);

  QToolBar* ToolBar1 = addToolBar(QStringLiteral("ToolBar1"));
  ToolBar1->setObjectName(QStringLiteral("ToolBar1"));
  ToolBar1->setMovable(false);
  serviceStarStopButton = addButton(ToolBar1, QStringLiteral("serviceStarStopButton"),
                                    QStringLiteral("Start/Stop Service"), QStringLiteral("Start/Stop Service"),
                                    QStyle::SP_MediaPlay);
  // Being checkable lets the button show the service state through its checked look.
  serviceStarStopButton->setCheckable(true);
  // The button shows the state; a click asks for the change, the state decides.
  connect(serviceStarStopButton, &QToolButton::clicked, this, [this] { ToggleService(); });
}

void TBaseForm::BuildFeatureView() {
  auto* splitter = new QSplitter(Qt::Horizontal, this);
  splitter->setObjectName(QStringLiteral("Splitter2"));
  splitter->setChildrenCollapsible(false);
  // Together with the splitter's non-collapsible children, the 175-pixel minimum keeps the tree
  // from being squeezed away.
  auto* left = new QWidget(splitter);
  left->setObjectName(QStringLiteral("LeftPanel"));
  left->setMinimumWidth(175);
  QVBoxLayout* leftLayout = NewPageLayout(left);
  leftLayout->addWidget(NewHeader(QStringLiteral("  [Kavrelo Control Center]"), left));
  FeatureView = new QTreeWidget(left);
  FeatureView->setObjectName(QStringLiteral("FeatureView"));
  FeatureView->setAccessibleName(QStringLiteral("Kavrelo Control Center"));
  FeatureView->setHeaderHidden(true);
  FeatureView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  FeatureView->setMouseTracking(true);
  leftLayout->addWidget(FeatureView);
  // parents[0] holds the last top-level item made, which each following level-1 node is put under.
  QTreeWidgetItem* parents[2] = {nullptr, nullptr};
  const QStyle::StandardPixmap icons[fnNodeCount] = {
      QStyle::SP_ArrowDown,         QStyle::SP_ArrowUp,          QStyle::SP_DirHomeIcon,
      QStyle::SP_FileIcon,          QStyle::SP_DirIcon,          QStyle::SP_FileDialogDetailedView,
      QStyle::SP_DriveHDIcon,       QStyle::SP_DriveNetIcon,     QStyle::SP_CommandLink,
      QStyle::SP_ComputerIcon,      QStyle::SP_MessageBoxInformation, QStyle::SP_FileDialogContentsView,
      QStyle::SP_FileDialogListView, QStyle::SP_CommandLink,     QStyle::SP_FileDialogInfoView};
  for (int i = 0; i < fnNodeCount; ++i) {
    QTreeWidgetItem* item = kNodeLevels[i] == 0 ? new QTreeWidgetItem(FeatureView) : new QTreeWidgetItem(parents[0]);
    item->setText(0, QString::fromLatin1(kNodeTexts[i]));
    item->setIcon(0, style()->standardIcon(icons[i]));
    // Qt::UserRole holds the node number i, which SelectFeature searches for and FeatureViewChange
    // switches on.
    item->setData(0, Qt::UserRole, i);
    if (kNodeLevels[i] == 0) parents[0] = item;
  }
  // Expanding all nodes keeps every sub-node visible from the start.
  FeatureView->expandAll();
  connect(FeatureView, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* current, QTreeWidgetItem*) {
            // current is null when the tree loses its current item, and nothing is shown then.
            if (current) FeatureViewChange(current);
          });

  auto* right = new QWidget(splitter);
  right->setObjectName(QStringLiteral("MainPanel"));
  QVBoxLayout* rightLayout = NewPageLayout(right);
  MainPageControl = new QTabWidget(right);
  MainPageControl->setObjectName(QStringLiteral("MainPageControl"));
  rightLayout->addWidget(MainPageControl);
  splitter->addWidget(left);
  splitter->addWidget(right);
  splitter->setStretchFactor(1, 1);
  // The two sizes add up to the 640-pixel starting width. Stretch factor 1 on the right panel
  // gives it any extra width.
  splitter->setSizes({175, 465});
  setCentralWidget(splitter);
}

// The header label is handed back through header so the caller can retitle it later, as
// FeatureViewChange does with AccountsPanel. The tab text is trimmed: "  [Inbox]" becomes
// "[Inbox]".
QWidget* TBaseForm::AddMainPage(const QString& name, const QString& caption, QLabel*& header) {
  auto* page = new QWidget(MainPageControl);
  page->setObjectName(name);
  QVBoxLayout* layout = NewPageLayout(page);
  header = NewHeader(caption, page);
  layout->addWidget(header);
  MainPageControl->addTab(page, caption.trimmed());
  return page;
}

// A sub-page gets the same flat layout as a main page, but no header.
QWidget* TBaseForm::AddSubPage(QTabWidget* control, const QString& name, const QString& caption) {
  auto* page = new QWidget(control);
  page->setObjectName(name);
  NewPageLayout(page);
  control->addTab(page, caption);
  return page;
}

void TBaseForm::BuildPages() {
  InboxTab = AddMainPage(QStringLiteral("InboxTab"), QStringLiteral("  [Inbox]"), Panel1);
  OutboxTab = AddMainPage(QStringLiteral("OutboxTab"), QStringLiteral("  [Outbox]"), MainTopPanel);
  AccountsTab = AddMainPage(QStringLiteral("AccountsTab"), QStringLiteral("  [Accounts]"), AccountsPanel);
  SettingsTab = AddMainPage(QStringLiteral("SettingsTab"), QStringLiteral("  [Settings]"), SettingsTopPanel);
  CommandsTab = AddMainPage(QStringLiteral("CommandsTab"), QStringLiteral("  [Commands]"), Panel24);
  LogTab = AddMainPage(QStringLiteral("LogTab"), QStringLiteral("  [Log]"), Panel4);

  // Tabs in order: Users, Groups, then the Accounts text page last.
  UsersPageControl = new QTabWidget(AccountsTab);
  UsersPageControl->setObjectName(QStringLiteral("UsersPageControl"));
  AccountsTab->layout()->addWidget(UsersPageControl);
  UsersTab = AddSubPage(UsersPageControl, QStringLiteral("UsersTab"), QStringLiteral("Users"));
  AliasesTab = AddSubPage(UsersPageControl, QStringLiteral("AliasesTab"), QStringLiteral("Groups"));
  UserRootTab = AddSubPage(UsersPageControl, QStringLiteral("UserRootTab"), QStringLiteral("Accounts"));

  // Tabs in order: Database to Log, then the Settings text page last, which FeatureViewChange
  // reaches as count() - 1.
  SettingsPageControl = new QTabWidget(SettingsTab);
  SettingsPageControl->setObjectName(QStringLiteral("SettingsPageControl"));
  SettingsTab->layout()->addWidget(SettingsPageControl);
  DatabaseTab = AddSubPage(SettingsPageControl, QStringLiteral("DatabaseTab"), QStringLiteral("Database"));
  SmtpTab = AddSubPage(SettingsPageControl, QStringLiteral("SmtpTab"), QStringLiteral("Smtp"));
  CommandSettingsTab =
      AddSubPage(SettingsPageControl, QStringLiteral("CommandSettingsTab"), QStringLiteral("Commands"));
  ModemsTab = AddSubPage(SettingsPageControl, QStringLiteral("ModemsTab"), QStringLiteral("Modem"));
  messageSetupTab = AddSubPage(SettingsPageControl, QStringLiteral("messageSetupTab"), QStringLiteral("Messages"));
  FormatTab = AddSubPage(SettingsPageControl, QStringLiteral("FormatTab"), QStringLiteral("Message Format"));
  LogSettingsTab = AddSubPage(SettingsPageControl, QStringLiteral("LogSettingsTab"), QStringLiteral("Log"));
  SettingsRootTab = AddSubPage(SettingsPageControl, QStringLiteral("SettingsRootTab"), QStringLiteral("Settings"));

  // The cast is valid because AddSubPage gave each page a QVBoxLayout through NewPageLayout. The
  // 12-pixel margins replace that layout's zero margins on these text pages only.
  auto addRootText = [](QWidget* page, const QString& title, const QString& text) {
    auto* heading = new QLabel(title, page);
    QFont font = heading->font();
    font.setBold(true);
    font.setPointSize(font.pointSize() + 2);
    heading->setFont(font);
    auto* body = new QLabel(text, page);
    body->setWordWrap(true);
    body->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    page->layout()->setContentsMargins(12, 12, 12, 12);
    page->layout()->addWidget(heading);
    page->layout()->addWidget(body);
    static_cast<QVBoxLayout*>(page->layout())->addStretch(1);
  };
  addRootText(UserRootTab, QStringLiteral("User Account Management"),
              QStringLiteral("Defining users and groups is a key issue when you want Kavrelo to act as a mail and SMS "
                             "forwarding system. Use the alias property of both users and groups as an identifier "
                             "when sending mails and SMS's to Kavrelo. For details on aliases, refer to the user "
                             "guide."));
  addRootText(SettingsRootTab, QStringLiteral("Configuring Settings"),
              QStringLiteral("These settings is where the behavior of the Kavrelo service is configured. Be careful "
                             "when you are specifing your configuration, a faulty configuration may cause the service "
                             "not to work, or not to start at all. Use the setup guide to help you through these "
                             "settings."));

  // These two handlers turn a tab change back into a node selection; FeatureViewChange silences
  // them with FNavigating.
  connect(SettingsPageControl, &QTabWidget::currentChanged, this, &TBaseForm::SettingsPageControlChange);
  connect(UsersPageControl, &QTabWidget::currentChanged, this, &TBaseForm::UsersPageControlChange);
}

// ---------------------------------------------------------------- start-up

void TBaseForm::FormCreate() {
  // 1.
  SplashScreen = new TSplashScreen();
  // Shown first so the progress steps below have something to draw on.
  SplashScreen->ShowNow();
  SetSplashProgress(0);
  // 2. The database module was made with the window, for its pages.
  // 3. A store this user may not use reads as empty: say so before anything is read from it.
  if (const QString problem = StoreAccessProblem(); !problem.isEmpty())
    FBoxes.MessageDlg(this, TMsgDlgType::mtError, problem, mbOK);
  // Runs after the store warning, so the user knows why the settings may read as empty.
  ShowSettings();
  // 4.
  LockUnlockSIMMenuItem->setEnabled(false);
  // Made now and parented to the window; its menu item stays disabled for the time being.
  PINLockUnlockSIMForm = new TPINLockUnlockSIMForm(this);
  // 5.
  SettingsPageControl->tabBar()->hide();
  // With both tab bars hidden, sub-pages can be chosen only through the tree.
  UsersPageControl->tabBar()->hide();
  SetSplashProgress(10);
  // 6.
  ResetLogPage();
  SetSplashProgress(20);
  // 7.
  AboutDialog = new TAboutDialog(FBoxes, this);
  DatabaseSetupDialog = new TDatabaseSetupDialog(FBoxes, this);
  CreateTablesDialog = new TCreateTablesDialog(FBoxes, this);
  // Create Tables starts enabled. Steps 8 to 10 disable it once the tables open, or when there is
  // no connection.
  SetCreateTablesEnabled(true);
  SetSplashProgress(30);
  // 8.
  if (!FDatabase->Connect()) {
    // The connection is tried a second time after this, so settings saved in the setup dialog take
    // effect.
    if (FBoxes.MessageDlg(this, TMsgDlgType::mtInformation,
                          QStringLiteral("Kavrelo was unable to connect to database!\r\n"
                                         "Would you like to configure your database connection?"),
                          mbYes | mbNo) == TModalResult::mrYes)
      DatabaseSetupDialog->exec();
  }
  // 9.
  ShowSettings();
  SetSplashProgress(40);
  // 10.
  if (!FDatabase->Connect()) {
    // Without a connection there is no database to create tables in.
    SetCreateTablesEnabled(false);
  } else if (FDatabase->OpenDatasets()) {
    // The tables already opened, so there is nothing to create.
    SetCreateTablesEnabled(false);
  } else if (FBoxes.MessageDlg(this, TMsgDlgType::mtConfirmation,
                               QStringLiteral("Kavrelo was unable to locate the required tables in the specified "
                                              "database\r\nWould you like to create these tables now?"),
                               mbYes | mbNo) == TModalResult::mrYes) {
    // Only an accepted dialog followed by a successful open disables the command. Otherwise it
    // stays enabled so the user can retry from the menu.
    if (CreateTablesDialog->exec() == QDialog::Accepted && FDatabase->OpenDatasets()) SetCreateTablesEnabled(false);
  }
  SetSplashProgress(50);
  // 11. The grids read the module's rows through their loaders.
  // 12.
  CreateViewers();
  // The editors are made after CreateViewers, once the datasets have been opened or skipped above.
  CreateEditorDialogs();
  SetSplashProgress(60);
  // 13.
  CreateModemDialogs();
  // The button may not exist, so it is checked before use.
  if (modemSettingsButton) {
    modemSettingsButton->setEnabled(false);
    modemSettingsButton->setText(QStringLiteral("Loading Settings..."));
  }
  CreateMailForwardingOptions();
  // 14.
  MainPageControl->tabBar()->hide();
  // Once the main tab bar is hidden as well, the tree is the only way between pages.
  SetSplashProgress(70);
  // 15.
  SelectFeature(fnInbox);
  // 16.
  CommandsPage->RefreshCommands();
  // Reloads the groups and users grids, after the commands grid, so these pages have rows before
  // they are first shown.
  AccountsPages->RefreshGroups();
  AccountsPages->RefreshUsers();
  SetSplashProgress(80);
  // 17.
  StatusBar1->SetServiceImage(TStatusPanels::siPending);
  SetSplashProgress(90);
  // 18. The log page's header icon is the log page's own.
  // 19.
  SetupControlClient();
  // 20.
  UpdateServiceStatus();
  // AppUpdateTimer runs every second, starting only after the first service status has been read.
  AppUpdate->start(1000);
  SetSplashProgress(100);
  // 21.
  SplashScreen->hide();
  delete SplashScreen;
  // Set to null so later SetSplashProgress calls do nothing.
  SplashScreen = nullptr;
}

void TBaseForm::SetSplashProgress(int value) {
  // After start-up the splash screen is gone, and progress is ignored.
  if (SplashScreen) SplashScreen->SetProgress(value);
}

void TBaseForm::SetCreateTablesEnabled(bool enabled) {
  createTablesMenuItem->setEnabled(enabled);
  // The menu item exists from BuildMenus on; the button may not exist yet, so it is checked first.
  if (createTablesButton) createTablesButton->setEnabled(enabled);
}

// ---------------------------------------------------------------- navigation

void TBaseForm::SelectFeature(int node) {
  // The iterator visits every item, sub-nodes included. An unknown node number selects nothing.
  for (QTreeWidgetItemIterator it(FeatureView); *it; ++it) {
    if ((*it)->data(0, Qt::UserRole).toInt() != node) continue;
    // setCurrentItem on the item that is already current emits no currentItemChanged, so the page
    // is refreshed directly here.
    if (FeatureView->currentItem() == *it)
      FeatureViewChange(*it);  // selecting the selected node again reloads its page
    else
      FeatureView->setCurrentItem(*it);
    return;
  }
}

int TBaseForm::SelectedFeature() const {
  QTreeWidgetItem* item = FeatureView->currentItem();
  // -1 when the tree has no current item.
  return item ? item->data(0, Qt::UserRole).toInt() : -1;
}

void TBaseForm::FeatureViewChange(QTreeWidgetItem* node) {
  // While this is set, the currentChanged signals caused by the setCurrentIndex calls below return
  // at once instead of calling SelectFeature again.
  FNavigating = true;
  const int feature = node->data(0, Qt::UserRole).toInt();
  switch (feature) {
    case fnInbox:
      MessagePages->RefreshInbox();
      break;
    case fnOutbox:
      MessagePages->RefreshOutbox();
      break;
    case fnAccounts:
      // The last tab is the Accounts text page that BuildPages added last.
      UsersPageControl->setCurrentIndex(UsersPageControl->count() - 1);
      AccountsPanel->setText(QStringLiteral("  [Accounts]"));
      break;
    case fnUsers:
      AccountsPages->RefreshUsers();
      AccountsPanel->setText(QStringLiteral("  [Accounts] - [Users]"));
      // Subtracting fnUsers gives the tab index, the same offset UsersPageControlChange adds back.
      UsersPageControl->setCurrentIndex(feature - fnUsers);
      break;
    case fnGroups:
      AccountsPages->RefreshGroups();
      AccountsPanel->setText(QStringLiteral("  [Accounts] - [Groups]"));
      UsersPageControl->setCurrentIndex(feature - fnUsers);
      break;
    case fnSettings:
      SettingsPageControl->setCurrentIndex(SettingsPageControl->count() - 1);
      SettingsTopPanel->setText(QStringLiteral("  [Settings]"));
      break;
    case fnCommands:
      CommandsPage->RefreshCommands();
      break;
    case fnLog:
      LogPage->RefreshLog();
      break;
    default:
      // Each settings sub-node maps to tab feature - fnDatabase. The header names it, for example
      // "  [Settings] - [Smtp]".
      if (feature >= fnDatabase && feature <= fnLogSettings) {
        SettingsPageControl->setCurrentIndex(feature - fnDatabase);
        SettingsTopPanel->setText(QStringLiteral("  [Settings] - [") + node->text(0) + QStringLiteral("]"));
      }
      break;
  }
  // A sub-node shows its parent's main page.
  QTreeWidgetItem* top = node->parent() ? node->parent() : node;
  MainPageControl->setCurrentIndex(FeatureView->indexOfTopLevelItem(top));
  FNavigating = false;
}

void TBaseForm::SettingsPageControlChange(int index) {
  // SelectFeature makes the tree follow the tab. Its FeatureViewChange then sets the same index
  // again, which emits no new change.
  if (FNavigating || index < 0 || index > fnLogSettings - fnDatabase) return;
  SelectFeature(fnDatabase + index);
}

void TBaseForm::UsersPageControlChange(int index) {
  // Only indexes in the range fnUsers..fnGroups map to a node; any other tab index is ignored.
  if (FNavigating || index < 0 || index > fnGroups - fnUsers) return;
  SelectFeature(fnUsers + index);
}

void TBaseForm::changeEvent(QEvent* event) {
  // Runs only when the window becomes active, not when it loses activation.
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) FormActivate();
  QMainWindow::changeEvent(event);
}

// FViewers holds QPointers, so a viewer that has been deleted reads as null and is skipped in
// FormActivate.
void TBaseForm::RegisterViewer(QWidget* viewer) { FViewers.push_back(viewer); }

void TBaseForm::FormActivate() {
  // Activating the main window hides every viewer that is still visible.
  for (const QPointer<QWidget>& viewer : FViewers)
    if (viewer && viewer->isVisible()) viewer->hide();
}

void TBaseForm::ShowSendSMSDialogNew() {
  // The message is prepared first, so the dialog opens with the new message's contents.
  PrepareNewMessage();
  ShowSendSMSDialog();
}
