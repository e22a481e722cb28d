// The save dialog's own questions: whether to replace a file that exists, asked without a nested event loop,
// and the path check a caller sets, each answered as a user would.

#include "abstractsavedialog.h"
#include "savedialog.h"
#include "windowtesting.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <optional>

namespace {

// A save dialog opened on a window of its own, the answers it gives and a folder for the files.
struct Fixture
{
    explicit Fixture(AbstractSaveDialog::Options options)
    {
        owner.show();
        prompt.setOptions(options);
        prompt.selectFile(QFile::encodeName(path(QStringLiteral("offered.mp3"))));
        QObject::connect(&prompt, &SaveDialog::answered, &owner, [this] {
            ++answers;
            dialogGoneWhenAnswered = !dialog;
        });
        prompt.open();
        dialog = windowtesting::saveDialogOf(&owner);
    }

    QString path(const QString& name) const { return dir.filePath(name); }

    // Types the path into the name box and presses Save; false when the dialog does not take the path.
    bool choose(const QString& chosen)
    {
        auto* nameBox = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (!nameBox)
            return false;
        // The dialog's file model reads the folder in the background and then selects the file it was
        // opened on again: the model is waited for, and the new name replaces that selection as a user's
        // typing would.
        dialog->selectFile(chosen);
        nameBox->setText(chosen);
        if (!QTest::qWaitFor([&] { return dialog && dialog->selectedFiles() == QStringList{chosen}; }, 5000))
            return false;
        static_cast<QDialog*>(dialog.data())->accept();
        return true;
    }

    QTemporaryDir dir;
    QWidget owner;
    SaveDialog prompt{&owner};
    QPointer<QFileDialog> dialog;
    int answers = 0;
    bool dialogGoneWhenAnswered = false;
};

bool makeFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("kept") == 4;
}

} // namespace

class tst_SaveDialog final : public QObject
{
    Q_OBJECT

private slots:
    void replaceQuestion_data();
    void replaceQuestion();
    void pathCheckRefuses_data();
    void pathCheckRefuses();
};

void tst_SaveDialog::replaceQuestion_data()
{
    QTest::addColumn<bool>("overwritePrompt");
    QTest::addColumn<QMessageBox::StandardButton>("answer"); // NoButton: no question expected
    QTest::addColumn<bool>("replaced");

    QTest::newRow("Yes replaces") << true << QMessageBox::Yes << true;
    QTest::newRow("No keeps the dialog open") << true << QMessageBox::No << false;
    QTest::newRow("no question without OverwritePrompt") << false << QMessageBox::NoButton << true;
}

void tst_SaveDialog::replaceQuestion()
{
    QFETCH(bool, overwritePrompt);
    QFETCH(QMessageBox::StandardButton, answer);
    QFETCH(bool, replaced);

    Fixture f(overwritePrompt ? AbstractSaveDialog::Options(AbstractSaveDialog::Option::OverwritePrompt)
                              : AbstractSaveDialog::Options());
    QVERIFY(f.dialog);
    const QString existing = f.path(QStringLiteral("old.mp3"));
    QVERIFY(makeFile(existing));

    // What the question shows, read as it opens.
    struct Question
    {
        QString text, title;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
        bool defaultNo = false;
        Qt::WindowModality modality = Qt::NonModal;
    };
    std::optional<Question> seen;
    const auto read = [&](QMessageBox* box) {
        if (box)
            seen = Question{box->text(),
                            box->windowTitle(),
                            box->icon(),
                            box->standardButtons(),
                            box->defaultButton() == box->button(QMessageBox::No),
                            box->windowModality()};
    };

    // An event handled before Save returns means a nested event loop ran inside it: the question is then
    // read and answered from there, so that the test fails instead of hanging.
    bool insideSave = true;
    bool nested = false;
    QTimer probe;
    probe.setSingleShot(true);
    connect(&probe, &QTimer::timeout, this, [&] {
        if (!insideSave)
            return;
        nested = true;
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            read(box);
            box->button(answer)->click();
        }
    });
    probe.start(0);
    QVERIFY(f.choose(existing));
    insideSave = false;
    const QPointer<QMessageBox> question = windowtesting::messageBoxOf(f.dialog);
    if (!nested)
        read(question);

    if (answer != QMessageBox::NoButton) {
        QVERIFY(seen);
        QCOMPARE(seen->text, QStringLiteral("old.mp3 already exists.\nDo you want to replace it?"));
        QCOMPARE(seen->title, f.dialog->windowTitle());
        QCOMPARE(seen->icon, QMessageBox::Warning);
        QCOMPARE(seen->buttons, QMessageBox::Yes | QMessageBox::No);
        QVERIFY(seen->defaultNo);
        QVERIFY(!nested);
        QCOMPARE(seen->modality, Qt::WindowModal);
        QVERIFY(f.dialog->isVisible());
        // A second Save while the question is open asks nothing more.
        static_cast<QDialog*>(f.dialog.data())->accept();
        QCOMPARE(f.dialog->findChildren<QMessageBox*>().size(), 1);
        QCOMPARE(f.answers, 0);
        question->button(answer)->click();
    } else {
        QVERIFY(!nested);
        QVERIFY(!seen);
    }

    if (replaced) {
        QTRY_COMPARE(f.answers, 1);
        QVERIFY(f.dialogGoneWhenAnswered);
        QCOMPARE(f.prompt.selectedFile(), QFile::encodeName(existing));
    } else {
        QTRY_VERIFY(!question);
        QVERIFY(f.dialog && f.dialog->isVisible());
        QCOMPARE(f.answers, 0);
        // Still the user's to answer: another name is taken.
        const QString other = f.path(QStringLiteral("new.mp3"));
        QVERIFY(f.choose(other));
        QTRY_COMPARE(f.answers, 1);
        QCOMPARE(f.prompt.selectedFile(), QFile::encodeName(other));
    }
    QCOMPARE(windowtesting::fileContents(existing), QByteArray("kept"));
}

void tst_SaveDialog::pathCheckRefuses_data()
{
    QTest::addColumn<QString>("name");    // the path chosen first, in the test's folder
    QTest::addColumn<QString>("refusal"); // the box it brings; @ is the test's folder

    QTest::newRow("a new file") << QStringLiteral("busy.mp3")
                                << QStringLiteral("@/busy.mp3 is being written by another download.");
    QTest::newRow("before the replace question")
        << QStringLiteral("old.mp3") << QStringLiteral("@/old.mp3 is being written by another download.");
    QTest::newRow("after the folder check")
        << QStringLiteral("gone/busy.mp3") << QStringLiteral("The folder @/gone does not exist.");
}

// The check refuses every path but one; the dialog stays open and takes that one.
void tst_SaveDialog::pathCheckRefuses()
{
    QFETCH(QString, name);
    QFETCH(QString, refusal);

    Fixture f(AbstractSaveDialog::Option::OverwritePrompt | AbstractSaveDialog::Option::PathMustExist);
    QVERIFY(f.dialog);
    QVERIFY(makeFile(f.path(QStringLiteral("old.mp3"))));
    const QString free = f.path(QStringLiteral("free.mp3"));
    QString lastChecked;
    f.prompt.setPathCheck([&](const QString& path) {
        lastChecked = path;
        return path == free ? QString()
                            : QStringLiteral("%1 is being written by another download.").arg(path);
    });

    QVERIFY(f.choose(f.path(name)));
    const QPointer<QMessageBox> box = windowtesting::messageBoxOf(f.dialog);
    QVERIFY(box);
    QCOMPARE(box->text(), refusal.replace(QLatin1Char('@'), f.dir.path()));
    QCOMPARE(box->icon(), QMessageBox::NoIcon);
    QCOMPARE(box->windowModality(), Qt::WindowModal);
    box->button(QMessageBox::Ok)->click();
    QTRY_VERIFY(!box);
    QVERIFY(f.dialog && f.dialog->isVisible());
    QCOMPARE(f.answers, 0);

    QVERIFY(f.choose(free));
    QTRY_COMPARE(f.answers, 1);
    QCOMPARE(f.prompt.selectedFile(), QFile::encodeName(free));
    QCOMPARE(lastChecked, free);
}

TARNWICK_WINDOW_TEST_MAIN(tst_SaveDialog)
#include "tst_savedialog.moc"
