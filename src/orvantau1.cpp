#include "orvantau1.h"

#include "displayu1.h"
#include "errorreport.h"
#include "filecopy.h"
#include "formscale.h"
#include "paths.h"
#include "pick.h"
#include "stylepixmaps.h"
#include "supplyscan.h"
#include "ui_orvantau1.h"
#include "windowsystem.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QWindow>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

TOrvantaF1* OrvantaF1 = nullptr;

namespace {

// Where the window opens; the .ui form holds its client size and the controls.
constexpr int kFormLeft = 96;
constexpr int kFormTop = 48;

// How often an activation that waits for a click to end looks at the mouse buttons again.
constexpr int kButtonPollMs = 15;

// The entries of the file list: its lines, where a line break at the very end starts no
// further entry and an empty text has none. Counted on the document's blocks, so a pick never
// copies or splits the whole text.
int entryCount(const QTextDocument* doc) {
    const int blocks = doc->blockCount();
    return doc->lastBlock().length() <= 1 ? blocks - 1 : blocks;
}

// `path` made absolute for a line on standard error, spelt as the copy's own messages spell
// it, so that one line never names one file two ways.
QString absolute(const QString& path) {
    return QString::fromStdString(orv::shownAbsolute(path.toStdString()));
}

// Why a scan of `folder` found no files: the system's words when the folder cannot be listed
// (missing, not a folder, not readable), else that nothing at any depth is a file.
QString whyNoFiles(const QString& folder) {
    const QByteArray utf8 = folder.toUtf8();
    std::error_code error;
    const std::filesystem::directory_iterator listing(std::u8string(utf8.begin(), utf8.end()),
                                                      error);
    if (error) {
        return QStringLiteral("no files found in %1: %2")
            .arg(absolute(folder), QString::fromLocal8Bit(error.message()));
    }
    return QStringLiteral("no files found in %1 or below it").arg(absolute(folder));
}

// Writes `why` to standard error unless it is what the last line of its kind said, so that a
// cause that lasts is told once, not at every tick. An empty `why` (it worked) writes nothing
// and lets the next failure be told again.
void reportChange(QString& last, const QString& why) {
    if (!why.isEmpty() && why != last)
        reportLine(why);
    last = why;
}

} // namespace

TOrvantaF1::TOrvantaF1(const TRotationPaths& paths, QWidget* parent)
    : QWidget(parent), ui(new Ui::TOrvantaF1) {
    preloadStylePixmaps();
    ui->setupUi(this);

    Timer1 = new QTimer(this);
    // Precise: a coarse timer may drift by 5 %, nine seconds of a three-minute interval.
    Timer1->setTimerType(Qt::PreciseTimer);
    Timer1->setInterval(1000);
    Timer1->start();

    connect(Timer1, &QTimer::timeout, this, [this] { runHandler([this] { Timer1Timer(); }); });
    connect(ui->RadioButton1, &QRadioButton::toggled, this,
            [this] { runHandler([this] { RadioButton1Change(); }); });
    connect(ui->RadioButton2, &QRadioButton::toggled, this,
            [this] { runHandler([this] { RadioButton2Change(); }); });
    connect(ui->buDoCopyFile, &QPushButton::clicked, this,
            [this] { runHandler([this] { buDoCopyFileClick(); }); });
    connect(ui->cbDispOnTop, &QCheckBox::toggled, this,
            [this] { runHandler([this] { cbDispOnTopChange(); }); });
    connect(ui->buQuit, &QPushButton::clicked, this,
            [this] { runHandler([this] { buQuitClick(); }); });
    connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, &TOrvantaF1::focusWindowChanged);

    ui->RadioButton1->installEventFilter(this);
    ui->RadioButton2->installEventFilter(this);

    FormCreate(paths);
    ui->buQuit->setFocus();
    scaleForm(this, kFormLeft, kFormTop, formScaleFactor());
    // The two lines of static text size themselves to their text in this run's font.
    ui->laTxtTimerActive->adjustSize();
    ui->laTxtTimerActive1->adjustSize();
}

TOrvantaF1::~TOrvantaF1() {
    if (OrvantaF1 == this)
        OrvantaF1 = nullptr;
}

void TOrvantaF1::FormCreate(const TRotationPaths& paths) {
    // The folder as its scanned entries begin, so that the notice of an empty scan names it so.
    sPathToQuoteSupply =
        QString::fromStdString(orv::withOneTrailingDelimiter(paths.supplyFolder.toStdString()));
    const std::string target = paths.targetFile.toStdString();
    const std::size_t nameAt = orv::fileNameStart(target);
    sPathToDest = QString::fromStdString(target.substr(0, nameAt));
    sDestName = QString::fromStdString(target.substr(nameAt));
    reportLine(QStringLiteral("supply folder ") + absolute(sPathToQuoteSupply));
    reportLine(QStringLiteral("target ") + absolute(sPathToDest + sDestName));
    ui->meMsgs->clear();
    // Wayland lets no client keep its window on top, and Qt's Wayland platform drops the
    // request without a word.
    offerStayOnTop(!QGuiApplication::platformName().startsWith(QLatin1String("wayland")));
    iMsBetweenImageChanges = 2000;
    ui->RadioButton1->setChecked(true);
    ui->RadioButton1->setText(QStringLiteral("Change image every ") + QLatin1String(kTxt10Sec));
    ui->RadioButton2->setText(QStringLiteral("Change image every ") + QLatin1String(kTxt3Min));
    orv::removeStaleTemporaries((sPathToDest + sDestName).toStdString());
}

void TOrvantaF1::offerStayOnTop(bool available) {
    ui->cbDispOnTop->setEnabled(available);
    if (available) {
        ui->cbDispOnTop->setToolTip(QString());
        return;
    }
    const QString why = QStringLiteral(
        "keeping the display window on top is not available on native Wayland; run on X11 or "
        "XWayland (QT_QPA_PLATFORM=xcb) for it");
    const QString sentence = why.front().toUpper() + why.mid(1) + QLatin1Char('.');
    ui->cbDispOnTop->setToolTip(sentence);
    ui->meMsgs->appendPlainText(sentence);
    reportLine(why);
}

void TOrvantaF1::focusWindowChanged(QWindow* window) {
    if (!window)
        return;
    if (DisplayF1 && window == DisplayF1->windowHandle()) {
        lastFocus_ = LastFocus::Display;
        return;
    }
    if (window != windowHandle())
        return; // a message box, or nothing of ours
    const bool activation = lastFocus_ != LastFocus::Control || displayClosed_;
    lastFocus_ = LastFocus::Control;
    if (activation)
        queueActivation();
}

void TOrvantaF1::displayClosed() {
    // mutter and kwin do not focus a window whose close button is clicked, and no window
    // manager moves the focus for a close from a task bar: the focus may never pass from the
    // display window to the control window. A close while the control window has the focus
    // is therefore a return to it; otherwise its next focus is. The window manager says who
    // has it: GNOME Shell, refusing the display window the focus that its showing asked for,
    // leaves Qt's focus window at the display window for good.
    displayClosed_ = true;
    if (holdsSystemFocus(windowHandle()))
        queueActivation();
}

void TOrvantaF1::queueActivation() {
    // Run from the event loop, not from inside the focus change or close that is being
    // delivered; a close and the focus change that follows it make one activation.
    if (activating_ || activationQueued_)
        return;
    activationQueued_ = true;
    QMetaObject::invokeMethod(this, &TOrvantaF1::runQueuedActivation, Qt::QueuedConnection);
}

void TOrvantaF1::runQueuedActivation() {
    // A click that focuses the control window is still under way: the display window shown
    // now would take the focus from the pressed button, which then does nothing on release.
    // The activation waits for every button to be up, the click's release then already
    // on its way to the button.
    if (mouseButtonHeld()) {
        QTimer::singleShot(kButtonPollMs, this, &TOrvantaF1::runQueuedActivation);
        return;
    }
    activationQueued_ = false;
    runHandler([this] { FormActivate(); });
}

void TOrvantaF1::FormActivate() {
    if (activating_)
        return;
    activating_ = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{activating_};

    orv::PathList found = orv::scanSupply(sPathToQuoteSupply.toStdString());
    reportChange(scanWhyNot_, found.empty() ? whyNoFiles(sPathToQuoteSupply) : QString());
    if (!found.empty()) {
        showFileList(found);
    } else {
        QMessageBox box(QMessageBox::NoIcon, appTitle(),
                        QStringLiteral("No files found in ") + sPathToQuoteSupply, QMessageBox::Ok,
                        this);
        execAboveAll(box);
    }
    if (DisplayF1) {
        // Watched from its first showing on; installing again only moves the filter first.
        DisplayF1->installEventFilter(this);
        displayClosed_ = false;
        DisplayF1->makeVisible();
    }
    DoCopyAFile();
}

void TOrvantaF1::showFileList(const orv::PathList& entries) {
    // The list's text is already the entries, each followed by a line break.
    const std::string_view text = entries.text();
    ui->meFilesAvail->setPlainText(QString::fromUtf8(text.data(), qsizetype(text.size())));
}

QString TOrvantaF1::pickSource() {
    // Read from the box at every pick: the user's edits are candidates, and a name that the
    // box shows as two lines is two entries, as the user sees it.
    const QTextDocument* doc = ui->meFilesAvail->document();
    const int n = entryCount(doc);
    const std::size_t r = orv::programPicker().pick(static_cast<std::size_t>(n));
    return n > 0 ? doc->findBlockByNumber(static_cast<int>(r)).text() : QString();
}

bool TOrvantaF1::DoCopyAFile() {
    const QString source = pickSource();
    const QString target = sPathToDest + sDestName;
    std::string whyNot;
    const bool ok = orv::copyOver(source.toStdString(), target.toStdString(), &whyNot);
    reportChange(copyWhyNot_, ok ? QString()
                                 : QStringLiteral("cannot replace %1: %2")
                                       .arg(absolute(target), QString::fromStdString(whyNot)));
    if (ok && DisplayF1)
        DisplayF1->loadPicture(source);
    return ok;
}

void TOrvantaF1::setTimerInterval(int ms) {
    // QTimer restarts on every setInterval; the same value must leave the count running.
    if (Timer1->interval() != ms)
        Timer1->setInterval(ms);
}

void TOrvantaF1::Timer1Timer() {
    DoCopyAFile();
}

void TOrvantaF1::RadioButton1Change() {
    iMsBetweenImageChanges = kMsFor10Sec;
    setTimerInterval(iMsBetweenImageChanges);
}

void TOrvantaF1::RadioButton2Change() {
    iMsBetweenImageChanges = kMsFor3Min;
    setTimerInterval(iMsBetweenImageChanges);
}

void TOrvantaF1::buDoCopyFileClick() {
    if (!DoCopyAFile())
        ui->meMsgs->appendPlainText(QStringLiteral("There was a problem, Houston"));
}

void TOrvantaF1::cbDispOnTopChange() {
    if (DisplayF1)
        DisplayF1->setStayOnTop(ui->cbDispOnTop->isChecked());
}

void TOrvantaF1::buQuitClick() {
    close();
}

bool TOrvantaF1::eventFilter(QObject* watched, QEvent* event) {
    if (DisplayF1 && watched == DisplayF1) {
        if (event->type() == QEvent::Close)
            displayClosed();
        return false;
    }
    if (watched != ui->RadioButton1 && watched != ui->RadioButton2)
        return QWidget::eventFilter(watched, event);
    QRadioButton* option = static_cast<QRadioButton*>(watched);
    QRadioButton* other = option == ui->RadioButton1 ? ui->RadioButton2 : ui->RadioButton1;
    // Tab enters the pair of options at the selected one, as on every desktop.
    if (event->type() == QEvent::FocusIn && !option->isChecked() && other->isChecked()) {
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason) {
            other->setFocus(reason);
            return true;
        }
    }
    // The arrow keys move the focus between the two options without selecting either: only
    // a click or Space changes the interval.
    if (event->type() == QEvent::KeyPress) {
        switch (static_cast<QKeyEvent*>(event)->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Left:
        case Qt::Key_Right:
            other->setFocus(Qt::OtherFocusReason);
            return true;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TOrvantaF1::closeEvent(QCloseEvent* event) {
    // Closing the control window ends the program, the display window shown or not; ticks
    // that still arrive are not acted on.
    Timer1->stop();
    event->accept();
    QCoreApplication::quit();
}
