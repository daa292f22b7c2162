// The fair yardstick: a bare Qt program whose one window shows the launcher's first window's
// Chinese texts in its fonts (the same families and sizes, the warehouse names bold), each
// text on a plain label. What it pays before its window appears (finding the CJK face,
// shaping the texts) any Qt program with these texts pays; the rest of the launcher's time
// is its own.
#include <QApplication>
#include <QFont>
#include <QGridLayout>
#include <QLabel>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget w;
    QFont font;
    font.setFamilies({QStringLiteral("微软雅黑 Light"), QStringLiteral("Microsoft YaHei Light"),
                      QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Sans SC"),
                      QStringLiteral("WenQuanYi Micro Hei"),
                      QStringLiteral("Droid Sans Fallback")});
    font.setPixelSize(16);
    w.setFont(font);
    w.setWindowTitle(QStringLiteral("Kestrova_Win64【版本：1.0.0】"));
    auto* grid = new QGridLayout(&w);
    int row = 0;
    for (const QString& text : {QStringLiteral("检查新版本"), QStringLiteral("安装本软件"),
                                QStringLiteral("上传仓库软件"), QStringLiteral("上传本软件"),
                                QStringLiteral("***已启用加密****"), QStringLiteral("代工厂"),
                                QStringLiteral("只允许进入指定的仓库")})
        grid->addWidget(new QLabel(text), row++, 0);
    QFont bold = font;
    bold.setBold(true);
    bold.setPixelSize(24);
    QFont status = font;
    status.setPixelSize(15);
    for (const QString& text : {QStringLiteral("总部仓库"), QStringLiteral("芦山仓库"),
                                QStringLiteral("义乌仓库"), QStringLiteral("盛泽仓库")}) {
        auto* name = new QLabel(text);
        name->setFont(bold);
        auto* state = new QLabel(QStringLiteral("尚未测试连接"));
        state->setFont(status);
        grid->addWidget(name, row, 1);
        grid->addWidget(state, row++, 2);
    }
    w.setFixedSize(795, 535);
    w.show();
    return app.exec();
}
