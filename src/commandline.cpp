#include "commandline.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

#include <initializer_list>
#include <string_view>

namespace {

// Qt's own options, which the application object takes out of the command line itself (with
// one dash or two, as Qt reads them): accepted here so that `orvanta -platform offscreen` or
// `orvanta -style fusion` still work, and left in place for it.
void acceptQtOptions(QCommandLineParser& parser) {
    const auto add = [&parser](std::initializer_list<const char*> names, bool takesValue) {
        for (const char* name : names) {
            QCommandLineOption option(QString::fromLatin1(name));
            if (takesValue)
                option.setValueName(QStringLiteral("value"));
            option.setFlags(QCommandLineOption::HiddenFromHelp);
            parser.addOption(option);
        }
    };
    add({"platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
         "qwindowicon", "qwindowtitle", "session", "style", "stylesheet", "qmljsdebugger",
         // X11's names
         "display", "geometry", "title", "icon", "name", "visual"},
        true);
    add({"reverse", "widgetcount", "testability", "nograb", "dograb", "sync"}, false);
}

// How a path is written in the help text: with the platform's delimiters.
QString shown(const QString& path) {
    return QDir::toNativeSeparators(path);
}

} // namespace

TCommandLine readCommandLine(int& argc, char** argv) {
    // A core application takes the arguments as the platform hands them over (on Windows the
    // UTF-16 command line) and knows the program's name; unlike the GUI one, it needs no
    // display. It is gone again before the windows' application object is made.
    QCoreApplication reader(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(ORVANTA_VERSION));

    TCommandLine result;
    const TRunOptions defaults;
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        QStringLiteral("Keeps a picture rotating for the local web server: every 2 seconds or 3 "
                       "minutes,\nor when asked, copies a file of the supply folder, picked at "
                       "random, over\nthe target file, and shows it in a window."));
    const QCommandLineOption supply(
        QStringLiteral("supply"),
        QStringLiteral("Takes the pictures from <folder> and its subfolders\n(default: %1 in the "
                       "current folder).")
            .arg(shown(defaults.supplyFolder)),
        QStringLiteral("folder"));
    const QCommandLineOption target(
        QStringLiteral("target"),
        QStringLiteral("Replaces <file> at every rotation; its folder must exist\n(default: %1).")
            .arg(shown(defaults.targetFile.path())),
        QStringLiteral("file"));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Shows this help and ends."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Shows the version and ends."));
    parser.addOptions({supply, target, help, version});
    acceptQtOptions(parser);

    const auto fail = [&](const QString& error) {
        showCommandLineText(QCoreApplication::applicationName() + QStringLiteral(": ") + error +
                                QLatin1Char('\n') + parser.helpText(),
                            true);
        result.exitCode = 2;
        return result;
    };
    if (!parser.parse(QCoreApplication::arguments()))
        return fail(parser.errorText());
    if (parser.isSet(help)) {
        showCommandLineText(parser.helpText(), false);
        result.exitCode = 0;
        return result;
    }
    if (parser.isSet(version)) {
        showCommandLineText(QCoreApplication::applicationName() + QLatin1Char(' ') +
                                QCoreApplication::applicationVersion() + QLatin1Char('\n'),
                            false);
        result.exitCode = 0;
        return result;
    }
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("Unexpected argument '%1'.")
                        .arg(parser.positionalArguments().constFirst()));

    result.platformGiven = parser.isSet(QStringLiteral("platform"));
    if (parser.isSet(supply)) {
        result.options.supplyFolder = parser.value(supply);
        if (result.options.supplyFolder.isEmpty())
            return fail(QStringLiteral("The folder of --supply is empty."));
    }
    if (parser.isSet(target)) {
        result.options.targetFile = TTargetFile(parser.value(target));
        const std::string_view name = result.options.targetFile.name();
        if (name.empty() || name == "." || name == "..")
            return fail(QStringLiteral("--target '%1' names no file.")
                            .arg(result.options.targetFile.path()));
    }
    return result;
}
