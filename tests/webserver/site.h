#pragma once
// The shipped nginx site's location for the picture, for the test servers of nginx.h: the
// benchmarks serve the picture with the site's own lines, not a copy of them.
#include <QByteArray>
#include <QFile>
#include <QString>

namespace webtest {

// The `location = /images/JpgForTweak.jpg { ... }` block of the site in `siteFile`, with the
// site's images root replaced by `webRoot` (the folder that holds images/). Empty when the
// file cannot be read or holds no such block.
inline QByteArray shippedPictureLocation(const QString& siteFile, const QString& webRoot) {
    QFile file(siteFile);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray site;
    // Comments go first: a brace in one would throw the block's end off.
    for (const QByteArray& line : file.readAll().split('\n')) {
        const qsizetype hash = line.indexOf('#');
        site += (hash < 0 ? line : line.left(hash)) + '\n';
    }
    const qsizetype start = site.indexOf("location = /images/JpgForTweak.jpg");
    const qsizetype open = start < 0 ? -1 : site.indexOf('{', start);
    if (open < 0)
        return {};
    int depth = 0;
    for (qsizetype i = open; i < site.size(); ++i) {
        depth += site[i] == '{' ? 1 : site[i] == '}' ? -1 : 0;
        if (depth == 0)
            return site.mid(start, i + 1 - start).replace("/var/www/html", webRoot.toUtf8());
    }
    return {};
}

} // namespace webtest
