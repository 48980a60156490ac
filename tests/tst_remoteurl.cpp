// The remote root as stored, and the URL of each file below it.

#include "app/updaterapp.h"
#include "support/testsupport.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

class TestRemoteUrl : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void remoteUrl_data();
    void remoteUrl();
    void setRemotePath_data();
    void setRemotePath();
    void sameTextTwice();

private:
    QTemporaryDir tmp_;
    int argc_ = 1;
    char name_[16] = "tst_remoteurl";
    char *argv_[2] = {name_, nullptr};
    std::unique_ptr<UpdaterApp> app_;
};

void TestRemoteUrl::initTestCase()
{
    QVERIFY(tmp_.isValid());
    TestSupport::isolateTempDir(tmp_.path());
    app_ = std::make_unique<UpdaterApp>(argc_, argv_);
}

void TestRemoteUrl::cleanupTestCase()
{
    app_.reset();
}

void TestRemoteUrl::remoteUrl_data()
{
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("encoded"); // the whole URL, fully encoded
    QTest::addColumn<QString>("path"); // its path, fully decoded

    QTest::newRow("doubled slash before the kind") << "http://host/root//kiosk/"
                                                   << "updates.json"
                                                   << "http://host/root/kiosk/updates.json"
                                                   << "/root/kiosk/updates.json";
    QTest::newRow("trailing slash of the root") << "http://host/updates/pc/"
                                                << "update-2.2.0.pkg"
                                                << "http://host/updates/pc/update-2.2.0.pkg"
                                                << "/updates/pc/update-2.2.0.pkg";
    QTest::newRow("root without trailing slash") << "http://host/updates/pc"
                                                 << "a.zip"
                                                 << "http://host/updates/pc/a.zip"
                                                 << "/updates/pc/a.zip";
    QTest::newRow("file root") << "file:///C:/updates/pc/"
                               << "updates.json"
                               << "file:///C:/updates/pc/updates.json"
                               << "/C:/updates/pc/updates.json";
    QTest::newRow("port, user, query and fragment kept")
        << "https://user:secret@host:8443/r//pc/?channel=beta&x=1#top"
        << "pkg.zip"
        << "https://user:secret@host:8443/r/pc/pkg.zip?channel=beta&x=1#top"
        << "/r/pc/pkg.zip";
    QTest::newRow("IPv6 host and port") << "http://[::1]:8080/pc/"
                                        << "pkg.zip"
                                        << "http://[::1]:8080/pc/pkg.zip"
                                        << "/pc/pkg.zip";
    QTest::newRow("subdirectory in the name") << "http://host/pc/"
                                              << "sub/pkg.zip"
                                              << "http://host/pc/sub/pkg.zip"
                                              << "/pc/sub/pkg.zip";
    QTest::newRow("leading slashes of the name") << "http://host/pc/"
                                                 << "//pkg.zip"
                                                 << "http://host/pc/pkg.zip"
                                                 << "/pc/pkg.zip";
    QTest::newRow("repeated slashes in the name") << "http://host/pc/"
                                                  << "a//b///c.zip"
                                                  << "http://host/pc/a/b/c.zip"
                                                  << "/pc/a/b/c.zip";
    QTest::newRow("encoded slash in the root becomes a slash") << "http://host/a%2Fb/pc/"
                                                               << "x.zip"
                                                               << "http://host/a/b/pc/x.zip"
                                                               << "/a/b/pc/x.zip";
    QTest::newRow("percent sequence in the name stays literal") << "http://host/pc/"
                                                                << "%41"
                                                                << "http://host/pc/%2541"
                                                                << "/pc/%41";
    QTest::newRow("space in the name") << "http://host/pc/"
                                       << "a b.zip"
                                       << "http://host/pc/a%20b.zip"
                                       << "/pc/a b.zip";
    QTest::newRow("encoded space in the root") << "http://host/my%20dir/pc/"
                                               << "x.zip"
                                               << "http://host/my%20dir/pc/x.zip"
                                               << "/my dir/pc/x.zip";
    QTest::newRow("empty name") << "http://host/updates//pc/"
                                << ""
                                << "http://host/updates/pc/"
                                << "/updates/pc/";
    QTest::newRow("scheme and host in capitals") << "HTTP://HOST/pc/"
                                                 << "x.zip"
                                                 << "http://host/pc/x.zip"
                                                 << "/pc/x.zip";
    QTest::newRow("no root stored") << ""
                                    << "updates.json"
                                    << "/updates.json"
                                    << "/updates.json";
}

void TestRemoteUrl::remoteUrl()
{
    QFETCH(QString, root);
    QFETCH(QString, name);
    QFETCH(QString, encoded);
    QFETCH(QString, path);
    app_->setRemotePath(root);
    const QUrl url = app_->remoteUrl(name);
    QCOMPARE(url.toString(QUrl::FullyEncoded), encoded);
    QCOMPARE(url.path(QUrl::FullyDecoded), path);
    // Only the path is composed; everything else is the root's.
    const QUrl parsed(root, QUrl::TolerantMode);
    QCOMPARE(url.scheme(), parsed.scheme());
    QCOMPARE(url.userInfo(), parsed.userInfo());
    QCOMPARE(url.host(), parsed.host());
    QCOMPARE(url.port(), parsed.port());
    QCOMPARE(url.query(), parsed.query());
    QCOMPARE(url.fragment(), parsed.fragment());
}

void TestRemoteUrl::setRemotePath_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("stored");

    QTest::newRow("scheme lowered, doubled slash kept") << "HTTP://host/root//pc/"
                                                        << "http://host/root//pc/";
    QTest::newRow("host lowered") << "http://Updates.Example/pc/"
                                  << "http://updates.example/pc/";
    QTest::newRow("port, user, query and fragment kept")
        << "https://user:pw@host:8443/r//pc/?q=1#f"
        << "https://user:pw@host:8443/r//pc/?q=1#f";
    QTest::newRow("file root") << "file:///C:/updates//pc/"
                               << "file:///C:/updates//pc/";
    QTest::newRow("encoded slash kept encoded") << "http://host/a%2Fb/pc/"
                                                << "http://host/a%2Fb/pc/";
    QTest::newRow("encoded space shown decoded") << "http://host/my%20dir/pc/"
                                                 << "http://host/my dir/pc/";
    QTest::newRow("unreserved character decoded") << "http://host/%7Euser/pc/"
                                                  << "http://host/~user/pc/";
}

void TestRemoteUrl::setRemotePath()
{
    QFETCH(QString, text);
    QFETCH(QString, stored);
    app_->setRemotePath(QStringLiteral("http://elsewhere/"));
    app_->setRemotePath(text);
    QCOMPARE(app_->remotePath(), stored);
}

void TestRemoteUrl::sameTextTwice()
{
    const QString text = QStringLiteral("HTTP://host/root//pc/");
    app_->setRemotePath(text);
    const QString stored = app_->remotePath();
    app_->setRemotePath(text);
    QCOMPARE(app_->remotePath(), stored);
    // The stored form written again is the same root.
    app_->setRemotePath(stored);
    QCOMPARE(app_->remotePath(), stored);
    app_->setRemotePath(QStringLiteral("http://other/pc/"));
    QCOMPARE(app_->remotePath(), QStringLiteral("http://other/pc/"));
}

QTEST_APPLESS_MAIN(TestRemoteUrl)
#include "tst_remoteurl.moc"
