#include "gui/startup.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <filesystem>

#include "gui/dialogs.h"
#include "gui/gbk_text.h"
#include "gui/main_window.h"
#include "gui/splash_window.h"
#include "gui/tray.h"
#include "shell/session.h"
#include "support/profile_file.h"

using namespace Qt::StringLiterals;

namespace kestrelo::gui {

StartedWindow startUp(Session& session, Dialogs& dialogs, SplashWindow& splash, const StartupOptions& options)
{
    StartedWindow started;
    splash.show();
    splash.setStatus(u"正在连接服务器--"_s);
    QCoreApplication::processEvents();

    splash.setStatus(u"正在加载预定信息--"_s);
    splash.setProgress(65);
    CredentialRing::LoadResult ring = session.loadCredentials();
    // Until the credentials load: the reason, and the way to set them up
    // here; "退出" ends the program.
    while (!ring.ok) {
        const QString failed = fromGbk(credentialRingEmptyMessage());
        splash.setStatus(failed);
        QCoreApplication::processEvents();
        const QString reason =
            fromGbk(ring.error) + u"\n\n预定信息文件："_s + fromPath(session.credentialsFile()) +
            u"\n每行一条：密钥名 密钥（空行和以 # 开头的行不读）；文件只能由所有者读写（chmod 600）。"_s;
        if (!dialogs.offerCredentialsSetup(&splash, u"提示"_s, failed, reason)) {
            splash.close();
            return started;
        }
        if (dialogs.setUpCredentials(&splash, session.credentialsFile())) {
            splash.setStatus(u"正在加载预定信息--"_s);
            ring = session.loadCredentials();
        }
    }

    const LoadedSettings settings = session.loadSettings();
    if (!settings.notes.empty()) {
        QStringList notes;
        for (const std::string& note : settings.notes) {
            notes << fromGbk(note);
        }
        dialogs.message(&splash, u"提示"_s, u"配置文件中有设置没有被采用，相关设置使用默认值。"_s, QMessageBox::Warning,
                        notes.join(u'\n') + u"\n配置文件："_s + fromPath(session.settingsFile()));
    }
    if (!settings.cutKeys.empty()) {
        QStringList keys;
        for (const std::string& key : settings.cutKeys) {
            keys << QString::fromStdString(key);
        }
        dialogs.message(&splash, u"提示"_s,
                        u"配置文件中有设置过长，只读入了前 "_s + QString::number(ProfileFile::kValueBufferSize - 1) +
                            u" 个字节；点“保存配置”会写入读入的部分。"_s,
                        QMessageBox::Warning,
                        u"过长的设置："_s + keys.join(u"、"_s) + u"\n配置文件："_s + fromPath(session.settingsFile()));
    }
    session.setDefaultSavePath();
    started.window = std::make_unique<MainWindow>(session, dialogs);
    started.window->setDemo(options.demo);
    started.window->resize(703, 625);
    // The store lets an interrupted run be continued and pictures be taken
    // from earlier runs, keeps the catalogue of packaged items and tells the
    // crawls which items are new; without it the window works as before.
    // What its opening found goes to the log.
    for (const std::string& line : session.openStore()) {
        session.log().append("  " + line);
    }
    splash.setProgress(85);

    started.tray = std::make_unique<Tray>(started.window->windowIcon(), started.window->windowTitle());
    started.window->setTray(started.tray.get());

    splash.setProgress(100);
    QCoreApplication::processEvents();
    if (options.splashHoldMs > 0) {
        QEventLoop hold;
        QTimer::singleShot(options.splashHoldMs, &hold, &QEventLoop::quit);
        hold.exec();
    }
    splash.close();
    started.window->show();
    return started;
}

}  // namespace kestrelo::gui
