// The bare Qt program that the program's start is measured against: the two windows of the
// program where it opens them, the first with a line of words (any window with words starts
// the font database), the second showing the picture given, read by Qt's reader at the size
// that it is shown in its 600 x 477 client area, centred. It runs until it is killed.
#include <QApplication>
#include <QImageReader>
#include <QLabel>
#include <QPixmap>

int main(int argc, char* argv[]) {
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    QApplication app(argc, argv);
    if (argc != 2)
        return 2;
    QLabel words(QStringLiteral("There is a timer running which triggers"));
    words.setGeometry(96, 48, 509, 363);
    QLabel picture;
    picture.setAlignment(Qt::AlignCenter);
    picture.move(200, 88);
    picture.resize(600, 477);
    QImageReader reader(QString::fromLocal8Bit(argv[1]));
    reader.setAutoTransform(false);
    const QSize size = reader.size();
    // The largest size with the picture's aspect ratio that fits, as the program fits it.
    QSize shown = size.scaled(600, 477, Qt::KeepAspectRatio);
    reader.setScaledSize(shown);
    picture.setPixmap(QPixmap::fromImage(reader.read()));
    words.show();
    picture.show();
    return QApplication::exec();
}
