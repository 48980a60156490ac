// The real updater as a process: command line, log and archive, whole runs
// against nginx and file URLs, and the faults that once broke it.

#include "support.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <unistd.h>

namespace {

const char *stores
    = "========================================================|Corvane Software "
      "Updater Version 2.1.1702011951.|  Using local path at {l}|  Using remote path at "
      "{r}|Checking "
      "for downloaded updates in {l}/available|No update was already downloaded.|Downloading "
      "{r}updates.json to {l}/updates.json|Checking if current OS is more recent or same as "
      "Windows-7|Checking if version 2.2.0 is more recent than 2.1.1702011951|Downloading "
      "{r}mirelle-2.2.0.pkg to {l}/available/mirelle-2.2.0.pkg|    Verifying downloaded file ...|  "
      "  SUCCESS: MD5 hash of downloaded file is "
      "{md5}, as expected.|    Finished downloading 307200 bytes.";
#define CLEAN_UP                                                                                   \
    "|    Updates could not be downloaded properly. Deleting partially downloaded files to try "   \
    "again."
#define STRACE "strace -EASAN_OPTIONS=detect_leaks=0 -fye" // LeakSanitizer cannot trace
#define NOT_STORED "    ERROR: Cloud not store downloaded file." CLEAN_UP

const auto wrapped = [](const QString &setup) {
    return setup.startsWith("prlimit"_s) || setup.startsWith("strace"_s);
};

} // namespace

class Updater : public NginxTest {
    Q_OBJECT
    QString local_, updates_, remote_;
    SquidProxy squid_ {path("squid"_s)};
    QTcpServer silent_; // takes connections, never answers

    // Lays out the row's repository and local tree; returns the command line.
    QStringList prepare(
        const QString &tag, QString args, const QString &manifest, const QString &setup)
    {
        QString kind = args.section("--appKind "_s, 1).section(QLatin1Char(' '), 0, 0);
        kind = kind.isEmpty() ? "pc"_s : kind;
        local_ = path(tag);
        updates_ = local_ + "/updates"_s;
        if (manifest != "none"_s)
            publishPackage(path("www/%1/%2"_s.arg(tag, kind)), manifest);
        QDir().mkpath(local_);
        QDir().mkpath(local_ + "/backup/logs"_s);
        if (setup == "stale"_s || setup == "updates-file"_s)
            writeFile(updates_ + (setup == "stale"_s ? "/updater.log"_s : QString()),
                "<01-01-2020 00:00:00:000>  stale\n");
        if (setup == "stale part"_s) // of a package the manifest no longer offers
            writeFile(updates_ + "/.updater-%1.part"_s.arg(QString(32, '0'_L1)), "p"),
                writeFile(updates_ + "/.updater-%1.state"_s.arg(QString(32, '0'_L1)), "s");
        if (setup == "pending"_s)
            writeFile(updates_ + "/available/waiting.pkg"_s, "w");
        if (setup == "older"_s) // an older package where the new one goes
            writeFile(updates_ + "/available/sub/"_s + packageName, "old");
        // Package, manifest: with the keyed updater's key, or another one.
        const QString www = path("www/%1/pc/"_s.arg(tag)), key = TEST_KEY_DIR "/minisign.key"_s;
        static const int other = QProcess::execute(
            "minisign"_s, {"-GWfp"_s, path("o.pub"_s), "-s"_s, path("o.key"_s)});
        if (setup.contains("signed"_s))
            sign(setup == "unsigned, signed"_s ? QString() : key, www + packageName),
                sign(other || setup.contains("other key"_s) ? path("o.key"_s) : key,
                    www + "updates.json"_s);
        if (setup == "big manifest"_s) // valid JSON all the same
            writeFile(
                www + "updates.json"_s, QByteArray(70000, ' ') + readFile(www + "updates.json"_s));
        if (setup.endsWith("big signature"_s))
            writeFile(www + "updates.json.minisig"_s, QByteArray(5000, '#'));
        if (setup == "unc"_s) // \\server\share, where Wine finds it
            QProcess::execute("sh"_s,
                {"-c"_s,
                    "mkdir -p \"$0/dosdevices/unc/server\" && ln -sfn $1 \"$0/dosdevices/unc/server/share\""_s,
                    qEnvironmentVariable("WINEPREFIX"), path("www"_s)});
        if (wrapped(setup)) // a command that runs the updater
            args.prepend(setup.section(QLatin1Char(' '), 1) + " " UPDATER_BINARY " "_s);
        args.replace("{local}"_s, hostPath(local_));
        args.replace("{http}"_s, nginx_.httpRoot + QLatin1Char('/') + tag);
        args.replace("{https}"_s, nginx_.httpsRoot + QLatin1Char('/') + tag);
        args.replace("{file}"_s, fileUrl(path("www/"_s) + tag));
        args.replace("{unc}"_s, "//server/share/"_s + tag);
        if (setup.startsWith("env"_s)) // a name that only the proxy resolves
            args.replace("127.0.0.1"_s, "updates.corvane.test"_s);
        args.replace("{silent}"_s, "http://127.0.0.1:%1"_s.arg(silent_.serverPort()));
        if (setup == "credentials"_s)
            args.replace("http://"_s, "http://fleet:s3cret@"_s);
        // Wine prints each report: its type and ID (advapi), and its text (eventlog).
        qputenv("WINEDEBUG", "-all,+eventlog,fixme+advapi");
        remote_ = args.section("--remotePath "_s, 1).section(QLatin1Char(' '), 0, 0)
            + "/%1/"_s.arg(kind);
        remote_.replace("file:////"_s, "file://"_s); // a share, named by its host
        return args.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    }

    static void sign(const QString &key, const QString &file)
    {
        if (!key.isEmpty())
            QProcess::execute("minisign"_s, {"-Sqs"_s, key, "-m"_s, file});
    }

    // The log is whole, stamped line by line, archived twice, free of Qt's
    // complaints; nginx saw one GET per download, with the updater's User-Agent.
    void checkLog(const QString &tag, bool viaProxy)
    {
        const QString log = updates_ + "/updater.log"_s;
        const QByteArray text = readFile(log);
        QVERIFY(!text.contains("stale") && text.endsWith('\n') && !text.contains("s3cret")
            && !text.contains("fleet")); // nor the proxy's password or user
        const QRegularExpression stamp(QStringLiteral(
            "^<\\d\\d-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d:\\d{3}>  (?!\\[warn|\\[crit)"));
        for (const QByteArray &line : text.trimmed().split('\n'))
            QVERIFY2(stamp.match(QString::fromLatin1(line)).hasMatch(), line.constData());
        const QString logs = local_ + "/backup/logs/"_s;
        QCOMPARE(readFile(logs + "last-updater.log"_s), text);
        QCOMPARE(entries(logs, "updater-*.log"_s).size(), 1);
        QCOMPARE(readFile(logs + entries(logs, "updater-*.log"_s).value(0)), text);
        // Qt's codes below 200: no response, so no request reached the server;
        // a stalled one went to the silent server.
        const int downloads
            = logMessages(log).filter(QRegularExpression("^Downloading http"_s)).size()
            - logMessages(log)
                  .filter(
                      QRegularExpression("^    ERROR: (\\(1?\\d?\\d\\)|The transfer stalled)"_s))
                  .size();
        QTRY_COMPARE(nginx_.log("access.log"_s).filter('/'_L1 + tag + '/'_L1).size(), downloads);
        for (const QString &request : nginx_.log("access.log"_s).filter('/'_L1 + tag + '/'_L1))
            QVERIFY2(request.contains(QRegularExpression(
                         QStringLiteral(
                             "^GET \\S+ \\d+ HTTP/1.1 corvane-software_updater-2.1.1702011951 via:")
                         + (viaProxy ? "1.1 "_s : "-$"_s))),
                qPrintable(request));
    }

private slots:
    void run_data()
    {
        QVERIFY(silent_.listen(QHostAddress::LocalHost));
        QTest::addColumn<QString>("args");
        QTest::addColumn<QString>("manifest"); // overrides, or "none" for no repository
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("lines"); // of the log, or of stderr when there is none
        QTest::addColumn<QString>("available");
        const char *run = "--localPath {local} --remotePath ", *pkg = "mirelle-2.2.0.pkg";
        auto go = [run](const char *remote) { return QLatin1String(run) + QLatin1String(remote); };
        row("http", go("{http}"), "", "stale", 0, stores, pkg);
        row("https", go("{https}"), "", "", 0, stores, pkg);
        row("file", go("{file}"), "", "", 0, stores, pkg);
        // A kind in the log in Latin-1, whatever the platform's 8-bit encoding.
        row("kiosk", go("{http} --appKind kiosk-é-ж"), "", "", 0, stores, pkg);
        row("not newer", go("{http}"), "version=2.1.1702011951", "", 0,
            "The most recent update has already been installed. No updates found.", "");
        row("part no longer offered", go("{http}"), "version=2.1.1702011951", "stale part", 0,
            "The most recent update has already been installed. No updates found.", "");
        // Limits shortened for the test: a server that never answers ends the run all the same.
        row("manifest stalls", go("{silent}"), "none", "env UPDATER_TEST_STALL_MS=500", 0,
            "    ERROR: The transfer stalled: nothing arrived for 0.5 seconds.|Could not open "
            "updates.json for reading",
            "");
        row("wrong digest", go("{http}"), "md5=0123456789abcdef0123456789abcdef", "", 0,
            "    FAILURE: MD5 hash of downloaded file was {md5}, which is distinct from the "
            "expected 0123456789abcdef0123456789abcdef." CLEAN_UP,
            "");
        row("name leaving available", go("{file}"), "package=../evil.pkg", "", 0,
            "    ERROR: Refusing package name ../evil.pkg: it would be stored outside the "
            "available directory." CLEAN_UP,
            "");
        row("device name", go("{http}"), "package=NUL.pkg", "", 0,
            "    ERROR: Refusing package name NUL.pkg: it would be stored outside the available "
            "directory." CLEAN_UP,
            "");
        row("other drive", go("{http}"), "package=C:evil.pkg", "", 0,
            "    ERROR: Refusing package name C:evil.pkg: *" CLEAN_UP, "");
        row("replaces older", go("{http}"), "package=sub/mirelle-2.2.0.pkg", "older", 0,
            "    Finished downloading 307200 bytes.", "sub");
        row("https, CONNECT", go("{https}"), "", "env HTTPS_PROXY={squid}", 0, stores, pkg);
        row("proxy, password", go("{http}"), "", "env http_proxy={auth}", 0, stores, pkg);
        row("NO_PROXY", go("{http}"), "", "env http_proxy={squid} NO_PROXY=.corvane.test", 0,
            "    ERROR: (3) *|Could not open updates.json for reading", "");
        row("HTTP_PROXY", go("{http}"), "", "env HTTP_PROXY={squid}", 0, "    ERROR: (3) *", "");
        row("proxy down", go("{http}"), "", "env http_proxy=http://127.0.0.1:1", 0,
            "    ERROR: (1) *|Could not open updates.json for reading", "");
        row("no manifest", go("{http}"), "none", "", 0,
            "Downloading {r}updates.json to {l}/updates.json|    ERROR: (203) *|Could not open "
            "updates.json for reading",
            "");
        row("package waiting", go("{http}"), "", "pending", 0,
            "Previously installed updates are yet to be installed.", "waiting.pkg");
        row("file size limit", go("{http}"), "", "prlimit --fsize=100000", 0, NOT_STORED, "");
        row("signed", go("{http}"), "kind=pc", "signed, signed", 0,
            "Downloading {r}updates.json.minisig to {l}/updates.json.minisig|Verifying signature "
            "of updates.json ...|    SUCCESS: Signature of updates.json verified with key {key}.|"
            "Downloading {r}mirelle-2.2.0.pkg.minisig to {l}/mirelle-2.2.0.pkg.minisig|Downloading "
            "{r}mirelle-2.2.0.pkg to *|    SUCCESS: MD5 hash of downloaded file is {md5}, as "
            "expected.|    Verifying signature of downloaded file ...|    SUCCESS: Signature of "
            "downloaded file verified with key {key}.|    Finished downloading 307200 bytes.",
            pkg);
        row("manifest too long", go("{http}"), "", "big manifest", 0,
            "    ERROR: updates.json is larger than the limit of 65536 bytes.|Could not open "
            "updates.json for reading",
            "");
        row("size disagrees", go("{http}"), "size=#307199", "", 0,
            "    ERROR: The download announces 307200 bytes, but the manifest gives "
            "307199." CLEAN_UP,
            "");
        row("signature too long", go("{http}"), "kind=pc", "signed, signed, big signature", 0,
            "    ERROR: updates.json.minisig is larger than the limit of 4096 bytes.|Verifying "
            "signature of updates.json ...|    FAILURE: Signature of updates.json could not be "
            "verified: missing.|Could not open updates.json for reading",
            "");
        // A manifest that fails its check is never read from disk, whatever lies there.
        row("immutable manifest", go("{http}"), "kind=pc;version=9", "signed, other key, immutable",
            0,
            "    ERROR: Cloud not store downloaded file.|Could not open updates.json for "
            "reading|!Checking if version",
            "");
        row("share", go("file:{unc}"), "", "unc", 0, stores, pkg);
        row("share, Qt's form", go("file://{unc}"), "", "unc", 0, stores, pkg);
        row("rollback", go("{http}"), "kind=pc;version=9", "signed, other key", 0,
            "    FAILURE: Signature of updates.json could not be verified: wrong key.|Could not "
            "open updates.json for reading|!Downloading {r}mirelle",
            "");
        row("package not signed", go("{https}"), "kind=pc", "unsigned, signed", 0,
            "    ERROR: (203) *|    Verifying signature of downloaded file ...|    FAILURE: "
            "Signature of downloaded file could not be verified: missing." CLEAN_UP,
            "");
        row("flushed, http", go("{http}"), "", STRACE "trace=/rename|sync", 0, stores, pkg);
        row("flushed, file", go("{file}"), "", STRACE "trace=/rename|sync", 0, stores, pkg);
        row("flush fails", go("{file}"), "", STRACE "trace=fdatasync -einject=fdatasync:error=EIO",
            0, NOT_STORED, "");
        row("updates is a file", go("{http}"), "", "updates-file", 0,
            "ERROR: Refusing to work in {local}/updates: it is not a directory.", "");
        row("no arguments", "", "", "", 2, "Local path for updater not set.", "");
        row("no remote path", "--localPath {local}", "", "", 2, "Remote path for updater not set.",
            "");
        row("unknown option", go("{http} --bogus"), "", "", 1,
            "Cannot parse arguments: Unknown option 'bogus'.", "");
        row("missing value", "--remotePath", "", "", 1,
            "Cannot parse arguments: Missing value after '--remotePath'.", "");
        row("local path missing", "--localPath {local}/no --remotePath {http}", "", "", 0,
            "Local path ({local}/no) doesnt exist.", "");
        row("unsupported scheme", go("ftp://h/x"), "", "", 0,
            "Unsupported protocol used for remote path ftp. Supported protocols are "
            "http,https,file",
            "");
        row("invalid remote", go("http://[x"), "", "", 0, "Remote path http://[x is not valid", "");
        row("shutdown, none running", "--shutdown --localPath {local} --remotePath {http}", "", "",
            0, "", "");
    }
    void run()
    {
        QFETCH(QString, args);
        QFETCH(QString, manifest);
        QFETCH(QString, setup);
        QFETCH(int, code);
        QFETCH(QString, lines);
        QFETCH(QString, available);
        const QString tag = QString::fromLatin1(QTest::currentDataTag())
                                .replace(QLatin1Char(' '), QLatin1Char('-'));
        // What means something on Windows, and what Windows alone can get wrong.
        static const QStringList windows = {"http"_s, "https"_s, "file"_s, "kiosk"_s, "share"_s,
            "share,-Qt's-form"_s, "wrong-digest"_s, "package-waiting"_s, "name-leaving-available"_s,
            "device-name"_s, "other-drive"_s, "replaces-older"_s, "unknown-option"_s};
        if (underWine() ? !windows.contains(tag) : tag.startsWith("share"_s)) // shares: Windows'
            QSKIP("not a row of this platform");
        const QStringList command = prepare(tag, args, manifest, setup);
        if (setup.startsWith("strace"_s)
            && QProcess::execute("strace"_s, {"-o/dev/null"_s, "true"_s}))
            QSKIP("strace cannot trace here");
        const QString program = setup.contains("signed"_s) ? QStringLiteral(KEYED_UPDATER_BINARY)
            : wrapped(setup)                               ? setup.section(QLatin1Char(' '), 0, 0)
                                                           : QStringLiteral(UPDATER_BINARY);
        // The proxy settings of the environment, as curl reads them.
        QVERIFY2(!setup.startsWith("env"_s) || squid_.ports[0] || squid_.start(),
            qPrintable(squid_.error));
        const QStringList env = !setup.startsWith("env "_s)
            ? QStringList()
            : setup.mid(4)
                  .replace("{squid}"_s, "http://127.0.0.1:%1"_s.arg(squid_.ports[0]))
                  .replace("{auth}"_s, "http://fleet:s3cret@127.0.0.1:%1"_s.arg(squid_.ports[1]))
                  .split(' '_L1);
        for (const QString &pair : env)
            qputenv(qPrintable(pair.section('='_L1, 0, 0)), pair.section('='_L1, 1).toLatin1());
        const QString kept = updates_ + "/updates.json"_s; // with the manifest to come
        const bool immutable = setup.endsWith("immutable"_s);
        if (immutable
            && (!writeFile(kept, readFile(path("www/%1/pc/updates.json"_s.arg(tag))))
                || QProcess::execute("chattr"_s, {"+i"_s, kept})))
            QSKIP("no immutable files here");
        const RunResult result = runUpdater(command, path(tag + "-tmp"_s), 30000, program);
        if (immutable)
            QProcess::execute("chattr"_s, {"-i"_s, kept});
        for (const QString &pair : env)
            qunsetenv(qPrintable(pair.section('='_L1, 0, 0)));
        const QString through
            = args.contains("https"_s) ? "CONNECT updates"_s : '/'_L1 + tag + '/'_L1;
        QVERIFY(env.isEmpty() || available.isEmpty()
            || !squid_.log("access.log"_s).filter(through).isEmpty());
        // The package's data reach the disk before its name, and its name before the run ends.
        const QRegularExpression durable(
            "fdatasync\\(\\d+</[^>]*/updates/[^/>]+>[\\s\\S]*rename\\w*\\([^\\n]*available/mirelle-2.2.0.pkg\"[\\s\\S]*fsync\\(\\d+<[^>]*/available>"_s);
        QVERIFY(!setup.startsWith("strace"_s)
            || !available.isEmpty()
                == durable.match(QString::fromLocal8Bit(result.err)).hasMatch());
        const QString log = updates_ + "/updater.log"_s;
        if (QFileInfo(log).isFile())
            checkLog(tag, !env.isEmpty() && !args.contains("https"_s));
        const QStringList messages = QFileInfo(log).isFile()
            ? logMessages(log)
            : QString::fromLocal8Bit(result.err).split(QLatin1Char('\n'));
        const QStringList waiting = entries(updates_ + "/available"_s);
        const QByteArray package = readFile(
            updates_ + "/available/"_s + (available == "sub"_s ? "sub/"_s : ""_s) + packageName);
        const QStringList after = entries(local_), staging = entries(updates_, ".updater-*"_s);
        QVERIFY2(result.clean, result.err.constData());
        QCOMPARE(result.exitCode, code);
        lines.replace("{r}"_s, remote_).replace("{l}"_s, hostPath(updates_));
        lines.replace("{local}"_s, hostPath(local_));
        lines = QString::fromLatin1(lines.toLatin1()); // as the log has it
        // The key id as minisign names it, with the leading zeros its comment leaves out.
        const QByteArray key
            = readFile(TEST_KEY_DIR "/minisign.pub"_s).split('\n')[0].split(' ').last();
        lines.replace("{key}"_s, QString::fromLatin1(key).rightJustified(16, QLatin1Char('0')));
        lines.replace("{md5}"_s, QString::fromLatin1(md5Hex(packageBytes(300 * 1024))));
        QStringList expected = lines.split(QLatin1Char('|'));
        for (const QString &absent : expected.filter(QRegularExpression("^!"_s))) // never logged
            QVERIFY(messages.filter(absent.mid(1)).isEmpty() && expected.removeAll(absent));
        QVERIFY2(containsInOrder(messages, expected), qPrintable(messages.join(QLatin1Char('\n'))));
        QCOMPARE(waiting, available.split(QLatin1Char(','), Qt::SkipEmptyParts));
        QCOMPARE(package.isEmpty() ? QByteArray() : md5Hex(package),
            available.endsWith(packageName) || available == "sub"_s
                ? md5Hex(packageBytes(300 * 1024))
                : QByteArray());
        QCOMPARE(staging, QStringList());
        if (setup == "updates-file"_s) // nothing written anywhere
            QCOMPARE(after.join(QLatin1Char(' ')) + QString::fromLatin1(readFile(updates_)),
                "backup updates<01-01-2020 00:00:00:000>  stale\n"_s);
    }

    // What a run leaves in status.json, against real runs: every key but the
    // run's identity and times, which each row checks alike.
    void status_data()
    {
        QTest::addColumn<QString>("manifest");
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("previous"); // status.json before the run; ' for "
        QTest::addColumn<QString>("expected"); // ' for ", {now}: when it finished, "x*": any tail
        const QString offer = "'offered':{'version':'2.2.0','package':'mirelle-2.2.0.pkg'},"_s,
                      fresh = "'bytes':0,'lastChecked':'{now}','consecutiveFailures':0}"_s,
                      earlier = "'lastDownloaded':'2026-01-01T00:00:00Z',"
                                "'lastChecked':'2026-01-02T00:00:00Z'"_s,
                      before = "{'schema':1,"_s + earlier + ",'consecutiveFailures':2}"_s,
                      missing = "{'outcome':'failed','message':'Could not open updates.json for "
                                "reading','error':'ERROR: (203) *','bytes':0,"_s,
                      latest = "{'outcome':'upToDate','message':'The most recent update has "
                               "already been installed. No updates found.','offered':{'version':"
                               "'2.1.1702011951','package':'mirelle-2.2.0.pkg'},"_s,
                      stored = "{'outcome':'downloaded','message':'Finished downloading 307200 "
                               "bytes.',"_s
            + offer
            + "'package':'mirelle-2.2.0.pkg','bytes':307200,'lastDownloaded':'{now}',"
              "'lastChecked':'{now}','consecutiveFailures':0}"_s;
        row("downloaded", "", "", "", stored);
        row("credentials", "", "credentials", "", stored);
        row("waiting", "", "pending", "",
            "{'outcome':'waiting','message':'Previously installed updates are yet to be "
            "installed.','package':'waiting.pkg',"_s
                + fresh);
        row("up to date", "version=2.1.1702011951", "", "", latest + fresh);
        row("other os", "os=linux", "", "",
            "{'outcome':'notApplicable','message':'Target OS for the update is not compatible.',"_s
                + offer + fresh);
        row("constraint", "compatible_os_version=7-", "", "",
            "{'outcome':'notApplicable','message':'Target OS Version is not compatible.',"_s + offer
                + fresh);
        row("no manifest", "none", "", "", missing + "'consecutiveFailures':1}"_s);
        row("md5 failure", "md5=0123456789abcdef0123456789abcdef", "", "",
            "{'outcome':'failed','message':'Updates could not be downloaded properly. Deleting "
            "partially downloaded files to try again.','error':'FAILURE: MD5 hash of downloaded "
            "file was {md5}, which is distinct from the expected "
            "0123456789abcdef0123456789abcdef.',"_s
                + offer + "'bytes':307200,'consecutiveFailures':1}"_s);
        row("refused signature", "kind=pc;version=9", "signed, other key", "",
            "{'outcome':'failed','message':'Could not open updates.json for reading','error':"
            "'FAILURE: Signature of updates.json could not be verified: wrong key.','bytes':0,"
            "'consecutiveFailures':1}");
        row("carried over", "none", "", before, missing + earlier + ",'consecutiveFailures':3}"_s);
        row("failures reset", "version=2.1.1702011951", "", before,
            latest
                + "'bytes':0,'lastDownloaded':'2026-01-01T00:00:00Z','lastChecked':'{now}',"
                  "'consecutiveFailures':0}"_s);
        row("garbled previous", "none", "", before.chopped(1),
            missing + "'consecutiveFailures':1}"_s);
        row("other schema", "none", "", QString(before).replace("1,"_s, "2,"_s),
            missing + "'consecutiveFailures':1}"_s);
        row("fifo", "none", "fifo", "", missing + "'consecutiveFailures':1}"_s);
    }
    void status()
    {
        QFETCH(QString, manifest);
        QFETCH(QString, setup);
        QFETCH(QString, previous);
        QFETCH(QString, expected);
        const QString tag
            = "status-"_s + QString::fromLatin1(QTest::currentDataTag()).replace(' '_L1, '-'_L1);
        static const QStringList windows = {"status-downloaded"_s, "status-up-to-date"_s,
            "status-no-manifest"_s, "status-md5-failure"_s};
        if (underWine() && !windows.contains(tag))
            QSKIP("not a row of this platform");
        const QStringList command
            = prepare(tag, "--localPath {local} --remotePath {http}"_s, manifest, setup);
        writeFile(updates_ + "/status.json"_s, previous.replace('\''_L1, '"'_L1).toUtf8());
        QVERIFY(setup != "fifo"_s
            || (QFile::remove(updates_ + "/status.json"_s)
                && !QProcess::execute("mkfifo"_s, {updates_ + "/status.json"_s})));
        const QString begun = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
        const RunResult result = runUpdater(command, path(tag + "-tmp"_s), 30000,
            setup.contains("signed"_s) ? QStringLiteral(KEYED_UPDATER_BINARY)
                                       : QStringLiteral(UPDATER_BINARY));
        const QString ended = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
        QVERIFY2(result.clean && result.exitCode == 0, result.err.constData());
        const QByteArray text = readFile(updates_ + "/status.json"_s);
        QJsonObject status = QJsonDocument::fromJson(text).object();
        QCOMPARE(status.take("schema"_s), QJsonValue(1));
        QCOMPARE(status.take("updater"_s).toString(), "2.1.1702011951"_s);
        QCOMPARE(status.take("kind"_s).toString(), "pc"_s);
        QCOMPARE(status.take("remote"_s).toString(), remote_.remove("fleet:s3cret@"_s));
        const QString started = status.take("started"_s).toString(),
                      finished = status.take("finished"_s).toString();
        QVERIFY2(begun <= started && started <= finished && finished <= ended
                && finished.endsWith('Z'_L1),
            qPrintable(started + ' '_L1 + finished));
        expected.replace('\''_L1, '"'_L1).replace("{now}"_s, finished);
        expected.replace("{md5}"_s, QString::fromLatin1(md5Hex(packageBytes(300 * 1024))));
        const QJsonObject want = expectation(status, expected);
        QVERIFY2(!want.isEmpty(), "the row's expectation is no JSON object");
        QCOMPARE(QString::fromUtf8(QJsonDocument(status).toJson(QJsonDocument::Compact)),
            QString::fromUtf8(QJsonDocument(want).toJson(QJsonDocument::Compact)));
        QVERIFY(!text.contains("s3cret") && entries(updates_, ".status*"_s).isEmpty());
        if (underWine())
            checkEvents(result.err, want, path(tag + "-tmp"_s));
    }
    // The expected status (JSON), each "x*" taken as the value that came, when it begins so.
    static QJsonObject expectation(const QJsonObject &status, const QString &expected)
    {
        QJsonObject want = QJsonDocument::fromJson(expected.toUtf8()).object();
        for (auto it = want.begin(); it != want.end(); ++it)
            if (it->toString().endsWith('*'_L1)
                && status.value(it.key()).toString().startsWith(it->toString().chopped(1)))
                *it = status.value(it.key());
        return want;
    }
    // Downloaded and failed runs report their deciding line, registering the
    // source; no other run reports anything.
    static void checkEvents(const QByteArray &err, const QJsonObject &want, const QString &tmp)
    {
        const QString outcome = want.value("outcome"_s).toString();
        if (outcome != "downloaded"_s && outcome != "failed"_s)
            QVERIFY2(!err.contains("ReportEventW"), err.constData());
        if (outcome != "downloaded"_s && outcome != "failed"_s)
            return;
        const bool stored = outcome == "downloaded"_s; // Information 1001, else Error 1002
        const QByteArray event = (stored ? "trace" : "err")
            + QByteArray(":eventlog:ReportEventW L\"") + want.value("message"_s).toString().toUtf8()
            + '"';
        QVERIFY2(err.contains(event)
                && err.contains(
                    stored ? ",0x0004,0x0000,0x000003e9," : ",0x0001,0x0000,0x000003ea,"),
            err.constData());
        const RunResult source
            = runUpdater({"reg"_s, "query"_s,
                             "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\"
                             "Application\\Corvane Software Updater"_s},
                tmp, 30000, "wine"_s);
        QVERIFY2(source.out.contains("EventMessageFile") && source.out.contains("updater.exe")
                && source.out.contains("TypesSupported"),
            (source.out + source.err).constData());
    }

    // As root among ordinary accounts (nobody): each way another account could plant,
    // redirect, delete or block, set up right before the updater starts.
    void trust_data()
    {
        QTest::addColumn<QString>("setup"); // sh as root: $L local path, $T TMPDIR, $W repository
        QTest::addColumn<QString>("option"); // --shutdown, or a run against http
        QTest::addColumn<QString>("lines"); // of the log, or of stderr when there is none
        QTest::addColumn<QString>("after"); // sh that must succeed afterwards
        const QString done = "    Finished downloading 307200 bytes."_s,
                      dir = "test \"$(ls -A $L-v)\" = \""_s; // what the link pointed to holds
        row("local path writable", "chmod 777 $L", "",
            "ERROR: Refusing to work in {local}: other accounts can change what it holds (*",
            "! test -e $L/updates");
        // Others may add entries neither to the local path nor, but their own, above it.
        row("local path sticky", "chmod 1777 $L", "",
            "ERROR: Refusing to work in {local}: other accounts can change what it holds (*",
            "! test -e $L/updates");
        row("parent writable", "mkdir -m 777 $L-p && mv $L $L-p/l && ln -s $L-p/l $L", "",
            "ERROR: Refusing to work in {local}: other accounts can change what {local}-p holds (*",
            "! test -e $L-p/l/updates");
        row("link of another", "mv $L $L-r && ln -s $L-r $L && chown -h nobody $L", "",
            "ERROR: Refusing to work in {local}: it is a link that another account owns.",
            "! test -e $L-r/updates");
        row("local path of another", "chown nobody $L", "",
            "ERROR: Refusing to work in {local}: it belongs to another account (*",
            "! test -e $L/updates");
        row("umask 0", "umask 0", "", done,
            "test \"$(stat -c %a $L/updates $L/updates/* $L/updates/*/* | xargs)\" = "
            "\"755 755 755 644 644 644 644\"");
        row("updates of another", "mkdir $L/updates && chown nobody $L/updates", "",
            "ERROR: Refusing to work in {local}/updates: it belongs to another account (*",
            "test -z \"$(ls $L/updates)\"");
        row("planted in available",
            "mkdir -p $L/updates/available && chmod 777 $L/updates/available && $N touch "
            "$L/updates/available/planted.pkg",
            "",
            "WARNING: Locked down {local}/updates/available: other accounts can change what it "
            "holds (mode 0777).|WARNING: Removed everything in {local}/updates/available: *|"_s
                + done,
            "test \"$(stat -c %a $L/updates/available)\" = 755");
        row("updates is a link", "mkdir $L-v && ln -s $L-v $L/updates", "",
            "ERROR: Refusing to work in {local}/updates: it is a link or another reparse point.",
            dir + '"'_L1);
        row("available is a link", "mkdir -p $L-v $L/updates && ln -s $L-v $L/updates/available",
            "", "ERROR: Refusing to work in {local}/updates/available: it is a link*",
            dir + '"'_L1);
        // Emptying available after a failure never descends through a link in it.
        row("package is a link",
            "mkdir -p $L-v/d $L/updates/available && touch $L-v/d/kept && ln -s $L-v/d "
            "$L/updates/available/mirelle-2.2.0.pkg && sed -i 's/\"md5\": \"/&0/' $W/updates.json",
            "", "    FAILURE: MD5 hash *" CLEAN_UP,
            dir
                + "d\" && test -e $L-v/d/kept && { test \"$WINEPREFIX\" || test -z \"$(ls "
                  "$L/updates/available)\"; }"_s); // Wine cannot delete a Unix link as a reparse
                                                   // point
        row("archive into a link",
            "rmdir $L/backup/logs && mkdir $L-v && ln -s $L-v $L/backup/logs", "",
            done + "|WARNING: Not archiving the log in {local}/backup/logs: it is a link*"_s,
            dir + '"'_L1);
        row("log a dangling link",
            "mkdir -p $L-v $L/updates && chmod 777 $L/updates && $N ln -s $L-v/log "
            "$L/updates/updater.log",
            "",
            "WARNING: Locked down {local}/updates: other accounts can change what it holds (mode "
            "0777).|WARNING: Removed from {local}/updates what other accounts could have placed "
            "there: updater.log.|"_s
                + done,
            "! test -e $L-v/log && test -f $L/updates/updater.log -a ! -L $L/updates/updater.log");
        // A status that is a link is replaced itself: never read or written through.
        row("status is a link",
            "mkdir -p $L-v $L/updates/available && touch $L/updates/available/w.pkg && echo "
            "'{\"schema\":1,\"lastDownloaded\":\"2001-01-01T00:00:00Z\"}' >$L-v/s && chown -R "
            "nobody "
            "$L-v && ln -s $L-v/s $L/updates/status.json",
            "", "Previously installed updates are yet to be installed.",
            "test -f $L/updates/status.json -a ! -L $L/updates/status.json && ! grep -q 2001 "
            "$L/updates/status.json && grep -q 2001 $L-v/s");
        row("backup is a file", "rm -r $L/backup && touch $L/backup", "",
            done + "|WARNING: Not archiving the log in {local}/backup: it is not a directory."_s,
            "test -f $L/backup");
        // Root never copies, for others to read, what they could not read themselves.
        row("repository of another",
            "chown -R nobody $W/.. && rm $W/updates.json && echo secret >$L-s && chmod 600 $L-s && "
            "$N ln -s $L-s $W/updates.json",
            "--localPath {local} --remotePath {file}",
            "    ERROR: Refusing to read {www}/pc/updates.json: {www} belongs to another account "
            "(*|Could not open updates.json for reading",
            "! grep -q secret $L/updates/updates.json");
        row("archive of another", "chown nobody $L/backup/logs", "",
            done + "|WARNING: Not archiving the log in {local}/backup/logs: it belongs to *"_s,
            "test -z \"$(ls $L/backup/logs)\"");
        const QString holdLock = "flock -n $T/OrbApplicationUpdater-lock sh -c \"touch $T/held; "
                                 "sleep 20\" &\nuntil test -e $T/held; do :; done"_s;
        // In a shared temporary directory, root keeps them in a directory of its own elsewhere.
        row("lock held in a shared tmp", "chmod 1777 $T && $N "_s + holdLock, "", done,
            "test \"$(stat -c %U%a /run/corvane-updater)\" = root700 -a ! -e $T/corvane-updater-0");
        row("private tmp taken", "chmod 1777 $T && $N mkdir $T/corvane-updater-0", "", done,
            "test -s $L/updates/available/mirelle-2.2.0.pkg");
        // A control channel that cannot be had costs --shutdown, never the check.
        row("no channel", "export TMPDIR=$T/$(printf %0100d 0) && mkdir $TMPDIR", "",
            "ERROR: Cannot listen on the control channel *|"_s + done,
            "test -s $L/updates/available/mirelle-2.2.0.pkg");
        // Whoever answers on the channel must be this account, or root.
        row("channel of another",
            "mkdir $L-v && chown nobody $L-v && ($N /usr/bin/python3 -c 'import socket,sys; "
            "s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(); s.settimeout(20); "
            "open(sys.argv[2],\"wb\").write(s.accept()[0].recv(99))' $L-v/s $L-v/got &) && "
            "until test -S $L-v/s; do :; done && mv $L-v/s $T/OrbApplicationUpdater\n"_s
                + holdLock,
            "--shutdown",
            "ERROR: Not sending shutdown: another account answers on {tmp}/OrbApplicationUpdater.",
            "! grep -q shutdown $L-v/got");
    }
    void trust()
    {
        QFETCH(QString, setup);
        QFETCH(QString, option);
        QFETCH(QString, lines);
        QFETCH(QString, after);
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' '_L1, '-'_L1);
        static const QStringList windows = {"local-path-writable"_s, "local-path-of-another"_s,
            "updates-of-another"_s, "updates-is-a-link"_s, "available-is-a-link"_s,
            "package-is-a-link"_s, "archive-into-a-link"_s, "archive-of-another"_s,
            "local-path-sticky"_s, "parent-writable"_s, "backup-is-a-file"_s,
            "repository-of-another"_s}; // Wine shows a Unix link by what it points to
        if (::geteuid() != 0 || (underWine() && !windows.contains(tag)))
            QSKIP("needs root, with nobody as the ordinary account; on Windows, Wine's rows");
        const QStringList command
            = prepare(tag, option.isEmpty() ? "--localPath {local} --remotePath {http}"_s : option,
                QString(), QString());
        QFile::setPermissions(base_.path(), QFile::permissions(base_.path()) | QFile::ExeOther);
        const QString vars
            = "L=%1 T=%2 W=%3 N='setpriv --reuid=nobody --regid=nogroup "
              "--clear-groups'\n"_s.arg(local_, path(tag + "-tmp"_s), path("www/%1/pc"_s.arg(tag)));
        const RunResult result = runUpdater(command, path(tag + "-tmp"_s), 30000,
            QStringLiteral(UPDATER_BINARY), "set -e\n"_s + vars + setup);
        const QString log = updates_ + "/updater.log"_s;
        const QStringList messages = QFileInfo(log).isFile()
            ? logMessages(log)
            : QString::fromLocal8Bit(result.err).split('\n'_L1);
        QVERIFY2(result.clean && result.exitCode == 0, result.err.constData());
        lines.replace("{local}"_s, hostPath(local_)).replace("{tmp}"_s, path(tag + "-tmp"_s));
        lines.replace("{www}"_s, hostPath(path("www/"_s + tag)));
        QVERIFY2(
            containsInOrder(messages, lines.split('|'_L1)), qPrintable(messages.join('\n'_L1)));
        QCOMPARE(QProcess::execute("sh"_s, {"-c"_s, vars + after}), 0);
        // The one signal of a refused tree, under Wine: Error 1003 with the refusal line.
        const QByteArray refusal
            = QByteArray("err:eventlog:ReportEventW L\"") + lines.section('*'_L1, 0, 0).toUtf8();
        QVERIFY2(!underWine() || !lines.startsWith("ERROR: Refusing"_s)
                || (result.err.contains(refusal)
                    && result.err.contains(",0x0001,0x0000,0x000003eb,")),
            result.err.constData());
    }

    void texts_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("text");
        row("version", "--version", "Software Updater 2.1.1702011951");
        row("from cmd", "cmd /c {exe} --version", "Software Updater 2.1.1702011951"); // Windows
        row("help", "--help",
            "Usage: " UPDATER_BINARY
            " [options] Software updater for Corvane Mirelle. Options: --localPath <localPath> "
            "Local path where updates are stored --remotePath <remotePath> Remote path where "
            "updates are offered --appKind <appKind> Type of application. Valid values are kiosk, "
            "pc, mac. If unspecified a value is chosen between pc and mac. --shutdown If another "
            "instance of updater is running, it will send a shutdown message to it -h, --help "
            "Displays help on commandline options. --help-all Displays help including Qt specific "
            "options. -v, --version Displays version information.");
    }
    void texts()
    {
        QFETCH(QString, option);
        QFETCH(QString, text);
        const QString exe = hostPath(qEnvironmentVariable("UPDATER_EXE"))
                                .replace(QLatin1Char('/'), QLatin1Char('\\'));
        const bool cmd = option.startsWith("cmd"_s); // a console program that waits for it
        if (cmd && !underWine())
            QSKIP("Windows only");
        const RunResult result = runUpdater(option.replace("{exe}"_s, exe).split(' '_L1),
            path("texts"_s), 30000, cmd ? "wine"_s : QStringLiteral(UPDATER_BINARY));
        QCOMPARE(result.exitCode, 0);
        // No console window for a scheduled run: the PE header names the GUI subsystem (2).
        const QByteArray pe = readFile(qEnvironmentVariable("UPDATER_EXE"));
        QVERIFY(!underWine() || pe.at(qFromLittleEndian<quint32>(pe.constData() + 0x3c) + 92) == 2);
        if (underWine()) // Qt's parser on Windows also takes -?
            text.replace(QStringLiteral(UPDATER_BINARY), exe).replace("-h,"_s, "-?, -h,"_s);
        QCOMPARE(QString::fromLocal8Bit(result.out).simplified(), text);
    }

    // Wine reports the Windows version it is set to; the real query decides.
    void windowsVersion_data()
    {
        QTest::addColumn<QString>("version"); // for winecfg, and its build number
        QTest::addColumn<QString>("verdicts"); // for 7+ 8+ 8.1- 10 10+ 10-
        row("7", "win7 7601", "yes no yes no no yes");
        row("8.1", "win81 9600", "yes yes yes no no yes");
        row("10", "win10 19045", "yes yes no yes yes yes");
        row("11", "win10 22631", "yes yes no no yes no");
    }
    void windowsVersion()
    {
        QFETCH(QString, version);
        QFETCH(QString, verdicts);
        if (!underWine())
            QSKIP("Windows only");
        const QByteArray pe = readFile(qEnvironmentVariable("UPDATER_EXE"));
        if (version.endsWith("22631"_s) // the PE header's machine: i386
            && qFromLittleEndian<quint16>(
                   pe.constData() + qFromLittleEndian<quint32>(pe.constData() + 0x3c) + 4)
                == 0x14c)
            QSKIP("Windows 11 has no 32-bit edition");
        // Windows 11 is 10 from build 22000 on.
        const QString key = "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion"_s,
                      build = version.section(' '_L1, 1);
        for (const QStringList &args :
            {QStringList {"winecfg"_s, "-v"_s, version.section(' '_L1, 0, 0)},
                {"reg"_s, "add"_s, key, "/f"_s, "/v"_s, "CurrentBuild"_s, "/d"_s, build},
                {"reg"_s, "add"_s, key, "/f"_s, "/v"_s, "CurrentBuildNumber"_s, "/d"_s, build}}) {
            const RunResult set = runUpdater(args, path("tmp"_s), 30000, "wine"_s);
            QVERIFY2(set.clean && set.exitCode == 0,
                qPrintable(args.join(' '_L1) + ": "_s + QString::fromLocal8Bit(set.out + set.err)));
        }
        QString actual;
        const QStringList constraints = {"7+"_s, "8+"_s, "8.1-"_s, "10"_s, "10+"_s, "10-"_s};
        for (const QString &constraint : constraints) {
            const QString kind = "c%1"_s.arg(constraints.indexOf(constraint)),
                          local = path("v/"_s + kind);
            // Not newer: the run ends right after the Windows check.
            publishPackage(path("www/v/"_s) + kind,
                "version=2.1.1702011951;compatible_os_version="_s + constraint);
            QDir().mkpath(local);
            runUpdater({"--localPath"_s, hostPath(local), "--remotePath"_s,
                           fileUrl(path("www/v"_s)), "--appKind"_s, kind},
                path("tmp"_s));
            const QStringList log = logMessages(local + "/updates/updater.log"_s);
            actual += log.contains("Target OS Version is not compatible."_s) ? "no "_s
                : log.filter("The most recent update"_s).isEmpty()           ? "? "_s
                                                                             : "yes "_s;
        }
        QCOMPARE(actual.trimmed(), verdicts);
    }
};

QTEST_GUILESS_MAIN(Updater)
#include "tst_updater.moc"
