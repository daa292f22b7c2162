#include "fm_prompt.h"

#include "app_globals.h"

#include <QApplication>
#include <QLabel>
#include <QPainterPath>
#include <QScreen>
#include <QThread>
#include <QTimer>

namespace {
std::unique_ptr<TfmPrompt>& Instance() {
    return ProcessInstance<TfmPrompt>();
}

// Set once the process has let its prompt go: nothing makes a new one on the way out.
bool g_promptEnded = false;
}  // namespace

TfmPrompt::TfmPrompt(QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("fmPrompt"));
    setWindowTitle(QStringLiteral("fmPrompt"));
    setFixedSize(532, 182);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0, 255, 0));  // lime
    setPalette(pal);

    Label1 = new QLabel(QStringLiteral("正在检测网络"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(24, 64, 488, 41);
    Label1->setAlignment(Qt::AlignCenter);
    QFont font = Label1->font();
    font.setPixelSize(32);
    Label1->setFont(font);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(100);
    connect(Timer1, &QTimer::timeout, this, &TfmPrompt::Timer1Timer);

    FormCreate();
}

TfmPrompt::~TfmPrompt() = default;

void TfmPrompt::FormCreate() {
    // A rounded rectangle with 48 x 48 corner ellipses over the whole window.
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, width(), height()), 24, 24);
    Rgn = QRegion(path.toFillPolygon().toPolygon());
}

void TfmPrompt::showEvent(QShowEvent* event) {
    // The outline is applied at every showing, the first one included.
    setMask(Rgn);
    QWidget::showEvent(event);
}

int TfmPrompt::Opacity() const {
    return qBound(0, qRound(windowOpacity() * 255.0), 255);
}

void TfmPrompt::SetOpacity(int alpha) {
    setWindowOpacity(alpha / 255.0);
}

void TfmPrompt::ShowPrompt(const QString& text) {
    Label1->setText(text);
    SetOpacity(255);
    Step = -15;
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
    }
    show();
    raise();
    repaint();
    Timer1->start();
}

void TfmPrompt::HidePrompt() {
    Timer1->stop();
    hide();
}

void TfmPrompt::Timer1Timer() {
    const int a = Opacity();
    if ((Step < 0 && a < 64) || (Step > 0 && 255 - Step < a)) Step = -Step;
    SetOpacity((a + Step) & 0xFF);
    repaint();
}

TfmPrompt* fmPrompt() {
    // Made at its first use on the window's thread: the start of the program does not wait
    // for a window that is shown only later, if at all.
    const auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!Instance() && !g_promptEnded && app && QThread::currentThread() == app->thread())
        Instance() = std::make_unique<TfmPrompt>();
    return Instance().get();
}

void CreatePrompt() {
    g_promptEnded = false;
    if (!Instance()) Instance() = std::make_unique<TfmPrompt>();
}

void DestroyPrompt() {
    g_promptEnded = true;
    Instance().reset();
}
