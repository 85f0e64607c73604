#pragma once
// What the long runs that serve the picture share: nginx started in a folder of its own on
// their web root, and the shipped site's location for the picture. Each says on standard
// error why it cannot, so that a run ends with exit code 2 (cannot run here) and a reason.
#include "nginx.h"
#include "site.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cstdio>
#include <memory>

namespace longrun {

// nginx where Debian installs it; empty, and said, when it is not installed.
inline QString findNginx() {
    const QString nginx = webtest::findNginx();
    if (nginx.isEmpty())
        std::fprintf(stderr, "%s\n", webtest::kNoNginx);
    return nginx;
}

// The shipped site's location for the picture, with its root at `webRoot` (the folder that
// holds images/); empty, and said, when the site has none.
inline QByteArray siteLocation(const QString& webRoot) {
    const QByteArray location =
        webtest::shippedPictureLocation(QStringLiteral(ORVANTA_SITE), webRoot);
    if (location.isEmpty())
        std::fprintf(stderr, "no picture location in %s\n", ORVANTA_SITE);
    return location;
}

// `nginx` keeping its files in `dir` and serving `webRoot` with `serverLines` in its server
// block; null, and said why, when it does not answer.
inline std::unique_ptr<webtest::Nginx> startNginx(const QString& nginx, const QString& dir,
                                                  const QString& webRoot,
                                                  const QByteArray& serverLines) {
    auto server = std::make_unique<webtest::Nginx>(dir, serverLines);
    QDir().mkpath(dir);
    QFile::link(webRoot, dir + "/www");
    const QString why = server->start(nginx);
    if (!why.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(why));
        return nullptr;
    }
    return server;
}

} // namespace longrun
