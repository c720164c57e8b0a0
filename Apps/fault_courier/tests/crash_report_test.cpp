// The crash database layer and the report assembly: finding the newest files, preparing the record,
// "metadata.json" and saving a report into a folder.
#include "courier_fixture.hpp"
#include "crash_report.hpp"

#include <crashpad/CrashReportDatabase.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <QJsonDocument>
#include <QJsonObject>

using namespace courier_test;

namespace {

// The order in which the folder lists its entries, read independently of std::filesystem.
std::vector<std::string> listing_order(const fs::path& folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    // A folder that cannot be opened gives an empty list, so a caller comparing names sees a
    // mismatch rather than a crash.
    if (dir == nullptr)
        return names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // readdir also reports the folder itself and its parent, which std::filesystem's iterators
        // leave out.
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

QJsonObject parse_metadata(const QByteArray& bytes)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    // EXPECT lets the test go on after malformed text; the empty object returned then makes the
    // caller's key checks fail as well.
    EXPECT_EQ(error.error, QJsonParseError::NoError) << bytes.toStdString();
    return doc.object();
}

} // namespace

TEST(CrashDatabaseLayer, UuidTextIsReadInEitherCaseAndWrittenInLowerCase)
{
    struct uuid_case
    {
        std::string text;
        bool valid;
        std::string written;
    };
    // The refused texts break one rule each: 35 or 37 characters instead of 36, a first hyphen one
    // place late, an underscore for a hyphen, a digit beyond f, braces within the right length,
    // and no text at all.
    const std::vector<uuid_case> cases = {
        {"00112233-4455-6677-8899-aabbccddeeff", true, "00112233-4455-6677-8899-aabbccddeeff"},
        {"00112233-4455-6677-8899-AABBCCDDEEFF", true, "00112233-4455-6677-8899-aabbccddeeff"},
        {"00000000-0000-0000-0000-000000000000", true, "00000000-0000-0000-0000-000000000000"},
        {"00112233-4455-6677-8899-aabbccddeef", false, ""},
        {"00112233-4455-6677-8899-aabbccddeeff0", false, ""},
        {"001122334-455-6677-8899-aabbccddeeff", false, ""},
        {"00112233-4455-6677-8899_aabbccddeeff", false, ""},
        {"00112233-4455-6677-8899-aabbccddeegg", false, ""},
        {"{0112233-4455-6677-8899-aabbccddeef}", false, ""},
        {"", false, ""},
    };
    for (const uuid_case& c : cases) {
        crashpad::UUID id;
        // The id starts with a recognizable pattern so that a half-done parse shows. Several
        // refused texts begin with zeros, and those would go unnoticed in an id that started out
        // as zero.
        id.data.fill(0x5a);
        const crashpad::UUID before = id;
        EXPECT_EQ(id.InitializeFromString(c.text), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(id.ToString(), c.written) << c.text;
        } else {
            EXPECT_EQ(id, before) << "a refused text changed the id: " << c.text;
        }
    }
    // The bytes are written in array order, with no swapping within the first groups: 0x01, 0x23,
    // 0x45, 0x67 become "01234567".
    crashpad::UUID bytes;
    bytes.data = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
    EXPECT_EQ(bytes.ToString(), "01234567-89ab-cdef-fedc-ba9876543210");
}

TEST(CrashDatabaseLayer, OpensOnlyAnExistingDatabaseAndReadsItsClientId)
{
    crash_site site;
    EXPECT_EQ(crashpad::CrashReportDatabase::InitializeWithoutCreating(site.root / "absent"), nullptr);
    EXPECT_FALSE(fs::exists(site.root / "absent")) << "opening must not create the database";
    // A folder without a "reports" sub-folder does not count as a database either, and the missing
    // sub-folder is not added to it.
    fs::create_directory(site.root / "no_reports");
    EXPECT_EQ(crashpad::CrashReportDatabase::InitializeWithoutCreating(site.root / "no_reports"), nullptr);
    EXPECT_FALSE(fs::exists(site.root / "no_reports" / "reports"));

    const auto database = crashpad::CrashReportDatabase::InitializeWithoutCreating(site.db);
    // ASSERT rather than EXPECT, because both pointers are dereferenced further down.
    ASSERT_NE(database, nullptr);
    ASSERT_NE(database->GetSettings(), nullptr);

    struct settings_case
    {
        const char* what;
        std::optional<std::string> content; // nullopt: no settings file
        std::optional<std::string> client;  // nullopt: GetClientID fails
    };
    const std::string id = client_id;
    std::string upper = id;
    // toupper is undefined for negative values, which a plain char may hold, hence the detour
    // through unsigned char.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The file has to be exactly one "client_id=" line with a full id and at most one line end.
    // Anything beyond that is refused even if the first line is good, as in the cases with a
    // second line or 400 extra characters; upper-case digits are accepted and come back in lower
    // case.
    const std::vector<settings_case> cases = {
        {"as the writer makes it", "client_id=" + id + "\n", id},
        {"without the line end", "client_id=" + id, id},
        {"upper-case digits", "client_id=" + upper + "\n", id},
        {"missing file", std::nullopt, std::nullopt},
        {"empty file", "", std::nullopt},
        {"other key", "client=" + id + "\n", std::nullopt},
        {"trailing space", "client_id=" + id + " \n", std::nullopt},
        {"second line", "client_id=" + id + "\nclient_id=" + id + "\n", std::nullopt},
        {"short id", "client_id=" + id.substr(1) + "\n", std::nullopt},
        {"oversized file", "client_id=" + id + "\n" + std::string(400, 'x'), std::nullopt},
    };
    for (const settings_case& c : cases) {
        // Removed first, so that the case without a file does not find the one left by the case
        // before it. The database was opened once, above the loop, so the cases also show that
        // GetClientID reads the file anew on each call.
        fs::remove(site.db / "settings.txt");
        if (c.content)
            write_file(site.db / "settings.txt", *c.content);
        crashpad::UUID read;
        const bool ok = database->GetSettings()->GetClientID(&read);
        EXPECT_EQ(ok, c.client.has_value()) << c.what;
        if (ok && c.client) {
            EXPECT_EQ(read.ToString(), *c.client) << c.what;
        }
    }
}

TEST(NewestFile, TakesTheLatestTimeAndOfEqualTimesTheOneListedLater)
{
    struct newest_case
    {
        const char* what;
        std::vector<std::pair<std::string, int>> files; // name, second of its write time
        std::optional<std::string> newest;              // "listed-last" : the later of the equal ones
    };
    // The sub-folder added below is dated second 100, later than any file here, so it would win if
    // folders were considered. For equal times the expected name cannot be written down, since the
    // listing order depends on the file system.
    const std::vector<newest_case> cases = {
        {"written in time order", {{"a.dmp", 1}, {"b.dmp", 2}, {"c.dmp", 3}}, "c.dmp"},
        {"newest written first", {{"c.dmp", 9}, {"a.dmp", 1}, {"b.dmp", 2}}, "c.dmp"},
        {"one file", {{"only.dmp", 5}}, "only.dmp"},
        {"equal times", {{"x.dmp", 4}, {"y.dmp", 4}, {"z.dmp", 4}, {"old.dmp", 1}}, "listed-last"},
        {"no files", {}, std::nullopt},
    };
    for (const newest_case& c : cases) {
        QTemporaryDir temp;
        const fs::path folder = temp.path().toStdString();
        for (const auto& [name, second] : c.files) {
            write_file(folder / name, name);
            // The time is set after the content, because writing the file would reset it to the
            // present.
            fs::last_write_time(folder / name, at_second(second));
        }
        // A newer sub-folder is not a file and never chosen.
        fs::create_directory(folder / "newer_folder");
        fs::last_write_time(folder / "newer_folder", at_second(100));

        std::optional<std::string> expected = c.newest;
        // The marker is replaced by a real name: each match overwrites the one before, so the last
        // file listed with second 4 remains. The file "old.dmp", dated second 1, does not match.
        if (expected == "listed-last") {
            for (const std::string& name : listing_order(folder))
                if (fs::last_write_time(folder / name) == at_second(4) && fs::is_regular_file(folder / name))
                    expected = name;
        }
        const std::optional<fs::path> newest = newest_file_in(folder);
        // Must stop the test on a mismatch, as the comparison below dereferences both values.
        ASSERT_EQ(newest.has_value(), expected.has_value()) << c.what;
        if (newest) {
            EXPECT_EQ(newest->filename().string(), *expected) << c.what;
        }
    }
}

TEST(NewestFile, AFolderThatCannotBeListedIsAFileSystemError)
{
    QTemporaryDir temp;
    const fs::path root = temp.path().toStdString();
    write_file(root / "plain_file", "x");
    // A folder that cannot be listed throws, whether it is missing or a plain file. An empty
    // result is kept for a folder that was read and holds no file.
    EXPECT_THROW(newest_file_in(root / "missing"), fs::filesystem_error);
    EXPECT_THROW(newest_file_in(root / "plain_file"), fs::filesystem_error);
}

TEST(PrepareReport, FillsTheRecordOrTellsWhatIsMissing)
{
    struct prepare_case
    {
        const char* what;
        std::function<void(crash_site&)> arrange;
        std::int32_t status;
        std::string report_uuid;
        bool has_log;
    };
    // The case without a report still expects a log: the log is recorded even when no report is
    // found. The two cases with a bad settings file add no log, so their has_log is false for that
    // reason alone.
    const std::vector<prepare_case> cases = {
        {"a report and a log",
         [](crash_site& s) {
             s.add_report("3f2a.dmp", "dump", 1);
             s.add_log("run.log", "log", 1);
         },
         report_status::ok, "3f2a", true},
        {"only the last extension goes",
         [](crash_site& s) {
             // The report's id is the file name without its last extension, so "a1.b2.dmp" gives
             // "a1.b2" and not "a1".
             s.add_report("a1.b2.dmp", "dump", 1);
             s.add_log("run.log", "log", 1);
         },
         report_status::ok, "a1.b2", true},
        {"empty log folder", [](crash_site& s) { s.add_report("3f2a.dmp", "dump", 1); }, report_status::ok, "3f2a",
         false},
        {"no report", [](crash_site& s) { s.add_log("run.log", "log", 1); }, report_status::no_report, "", true},
        {"no settings file",
         [](crash_site& s) {
             s.add_report("3f2a.dmp", "dump", 1);
             fs::remove(s.db / "settings.txt");
         },
         report_status::database_unreadable, "", false},
        {"malformed settings",
         [](crash_site& s) {
             s.add_report("3f2a.dmp", "dump", 1);
             write_file(s.db / "settings.txt", "client_id=not-a-uuid\n");
         },
         report_status::database_unreadable, "", false},
    };
    for (const prepare_case& c : cases) {
        crash_site site;
        c.arrange(site);
        crash_report_data data;
        EXPECT_EQ(prepare_report(data, site.options()), c.status) << c.what;
        // The program's name and version are filled in whatever the status, so they are checked
        // before the failed cases are skipped.
        EXPECT_EQ(data.app_name, "Lumora Viewer") << c.what;
        EXPECT_EQ(data.app_version, "1.2.3") << c.what;
        EXPECT_EQ(data.log_file.has_value(), c.has_log) << c.what;
        if (c.status != report_status::ok)
            continue;
        EXPECT_EQ(data.report_uuid, c.report_uuid) << c.what;
        EXPECT_EQ(data.client_uuid, std::string(client_id)) << c.what;
        // The path is dereferenced on the next line, so the test must stop here if it is missing.
        ASSERT_TRUE(data.report_file.has_value()) << c.what;
        EXPECT_EQ(data.report_file->parent_path(), site.db / "reports") << c.what;
    }
}

// The log folder and the database's folders are opened without following a link: a log folder that
// is missing, a file or a link leaves only the log out (and the record says why), and a crash database
// or reports folder that is missing or a link holds no report, whatever the folder it names holds.
TEST(PrepareReport, FoldersThatAreLinksOrCannotBeOpenedAreNotRead)
{
    struct folder_case
    {
        const char* what;
        std::function<void(crash_site&)> arrange;
        std::int32_t status;
        std::int32_t log_left_out;
    };
    // An outside folder holding a newer file of each kind, and how each folder is replaced by a link to it.
    const auto outside = [](crash_site& s) {
        // The outside file is dated second 500 and the real files second 1, so it would be chosen
        // as the newest if a link to this folder were followed.
        fs::create_directory(s.root / "outside");
        write_file(s.root / "outside" / "ffff.dmp", "private key material");
        fs::last_write_time(s.root / "outside" / "ffff.dmp", at_second(500));
        return s.root / "outside";
    };
    // Builds the arrange step for one folder: the member pointer picks the log folder or the
    // database, and sub names a folder within it, or is empty for the folder itself.
    const auto linked = [&](fs::path crash_site::*which, const char* sub) {
        return [&, which, sub](crash_site& s) {
            const fs::path folder = sub[0] ? s.*which / sub : s.*which;
            // The real folder is moved aside, not deleted, so that its name is free for the link
            // while its files still exist under "<name>.real".
            fs::rename(folder, folder.string() + ".real");
            fs::create_directory_symlink(outside(s), folder);
        };
    };
    const std::vector<folder_case> cases = {
        {"log folder missing", [](crash_site& s) { fs::remove_all(s.logs); }, report_status::ok,
         log_left_out::folder_unreadable},
        {"log folder is a file",
         [](crash_site& s) {
             fs::remove_all(s.logs);
             write_file(s.logs, "not a folder");
         },
         report_status::ok, log_left_out::folder_unreadable},
        {"log folder is a link", linked(&crash_site::logs, ""), report_status::ok, log_left_out::folder_unreadable},
        {"reports folder is a link", linked(&crash_site::db, "reports"), report_status::no_report, log_left_out::no},
        {"crash database is a link", linked(&crash_site::db, ""), report_status::no_report, log_left_out::no},
        {"reports folder missing", [](crash_site& s) { fs::remove_all(s.db / "reports"); }, report_status::no_report,
         log_left_out::no},
    };
    for (const folder_case& c : cases) {
        crash_site site;
        // Each case starts from a complete site with a good report and log, so whatever is missing
        // afterwards comes from the arranged folder alone.
        site.add_report("3f2a.dmp", "dump", 1);
        site.add_log("run.log", "log", 1);
        c.arrange(site);
        crash_report_data data;
        EXPECT_EQ(prepare_report(data, site.options()), c.status) << c.what;
        EXPECT_EQ(data.log_left_out, c.log_left_out) << c.what;
        // With no reason recorded the log must be there, even in the cases that find no report:
        // trouble with the reports does not cost the record its log.
        if (c.log_left_out != log_left_out::no)
            EXPECT_FALSE(data.log_file.has_value()) << c.what;
        else
            EXPECT_EQ(data.log_file, site.logs / "run.log") << c.what;
        if (c.status == report_status::ok)
            EXPECT_EQ(data.report_file, site.db / "reports" / "3f2a.dmp") << c.what;
        else
            EXPECT_FALSE(data.report_file.has_value()) << c.what;
    }
}

// What is saved comes from the folders as they were opened, even when they are swapped for links to
// folders holding files of the same names.
TEST(SaveReport, CopiesFromTheFoldersAsOpenedThoughTheyAreSwappedForLinks)
{
    crash_site site;
    site.add_report("3f2a.dmp", "dump", 1);
    site.add_log("run.log", "log", 1);
    crash_report_data data;
    // The folders are swapped only after this call, so the save below depends on what the record
    // kept from it, not on the paths alone.
    ASSERT_EQ(prepare_report(data, site.options()), report_status::ok);
    fs::create_directory(site.root / "outside");
    write_file(site.root / "outside" / "3f2a.dmp", "private key material");
    write_file(site.root / "outside" / "run.log", "private key material");
    for (const fs::path& folder : {site.db / "reports", site.logs}) {
        fs::rename(folder, folder.string() + ".moved");
        fs::create_directory_symlink(site.root / "outside", folder);
    }
    // This folder does not exist yet; the save creates it, since its parent does.
    const fs::path out = site.root / "saved";
    ASSERT_TRUE(save_report_to_folder(data, out));
    // The expected text is that of the file in the moved folder. Opening by path again would give
    // the other text, as the outside file has the same name.
    EXPECT_EQ(read_file(out / "3f2a" / "3f2a.dmp"), "dump");
    EXPECT_EQ(read_file(out / "3f2a" / "run.log"), "log");
}

// Links in the reports or log folder are never taken, whatever they name; an entry whose status cannot
// be read (a link loop) is passed over instead of losing the real report.
TEST(NewestFile, TakesNoLinkAndSkipsWhatCannotBeRead)
{
    crash_site site;
    const fs::path secret = site.root / "secret.txt";
    write_file(secret, "private key material");
    // Dated later than the real files, so that taking it through any of the names created below
    // would change the result.
    fs::last_write_time(secret, at_second(500));
    const fs::path dump = site.add_report("3f2a.dmp", "dump", 1);
    const fs::path log = site.add_log("run.log", "log", 1);
    for (const fs::path& folder : {site.db / "reports", site.logs}) {
        fs::create_symlink(secret, folder / "newer.dmp");
        // A link that names itself: reading its status fails with an error instead of reporting a
        // missing file.
        fs::create_symlink(folder / "loop", folder / "loop");
        fs::create_symlink(site.root / "nowhere", folder / "dangling");
        fs::create_symlink(site.root, folder / "to_a_folder");
        // Without the FIFO the case would prove nothing, so a failure to create it stops the test.
        ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
        // A second name of a file elsewhere is no file of the folder either.
        fs::create_hard_link(secret, folder / "hard_link.dmp");
    }
    // Each folder now holds six tempting entries beside its one real file, and that file must
    // still be found despite its older time.
    EXPECT_EQ(newest_file_in(site.db / "reports"), dump);
    EXPECT_EQ(newest_file_in(site.logs), log);

    crash_report_data data;
    ASSERT_EQ(prepare_report(data, site.options()), report_status::ok);
    EXPECT_EQ(data.report_file, dump);
    EXPECT_EQ(data.log_file, log);

    // A folder of links only holds no report.
    fs::remove(dump);
    // The links, the FIFO and the hard link are still in the folder. The answer is an empty value
    // and not an error, which prepare_report then turns into no_report.
    EXPECT_EQ(newest_file_in(site.db / "reports"), std::nullopt);
    crash_report_data none;
    EXPECT_EQ(prepare_report(none, site.options()), report_status::no_report);
}

// Only a regular file is opened, never through a link, and a FIFO does not block the open.
TEST(ReportFile, OpensOnlyRegularFilesWithoutFollowingLinks)
{
    crash_site site;
    const fs::path plain = site.root / "plain";
    write_file(plain, "12345");
    fs::create_symlink(plain, site.root / "link");
    ASSERT_EQ(::mkfifo((site.root / "fifo").c_str(), 0600), 0);
    // This handle stays open to the end of the test. It was opened while the file had a single
    // name, so the copy further down still works after the second name has made new opens fail.
    const auto opened = report_file::open(plain);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->size(), 5u);
    EXPECT_EQ(report_file::open(site.root / "link"), nullptr);
    EXPECT_EQ(report_file::open(site.root / "fifo"), nullptr);
    EXPECT_EQ(report_file::open(site.root), nullptr);
    EXPECT_EQ(report_file::open(site.root / "missing"), nullptr);
    // A regular file with a second hard link could be any file of the same file system.
    fs::create_hard_link(plain, site.root / "second_name");
    // The number of names belongs to the file and not to a path, so the original name is refused
    // just like the new one.
    EXPECT_EQ(report_file::open(plain), nullptr);
    EXPECT_EQ(report_file::open(site.root / "second_name"), nullptr);

    ASSERT_TRUE(opened->copy_to(site.root / "copy"));
    EXPECT_EQ(read_file(site.root / "copy"), "12345");
    EXPECT_FALSE(opened->copy_to(site.root / "copy")) << "an existing file is never replaced";
    // The link points to the source file itself, so writing through it would damage that file; the
    // last check shows that its content is unchanged.
    EXPECT_FALSE(opened->copy_to(site.root / "link")) << "nor written through a link";
    EXPECT_EQ(read_file(plain), "12345");
}

// The settings file is read only when it is a regular file: a FIFO of that name answers at once.
TEST(CrashDatabaseLayer, ASettingsFifoIsRefusedWithoutBlocking)
{
    crash_site site;
    fs::remove(site.db / "settings.txt");
    ASSERT_EQ(::mkfifo((site.db / "settings.txt").c_str(), 0600), 0);
    const auto database = crashpad::CrashReportDatabase::InitializeWithoutCreating(site.db);
    ASSERT_NE(database, nullptr);
    // The read runs on its own thread and answers through a promise, so that a blocking open
    // becomes a failed check after 20 seconds instead of a test that hangs.
    std::promise<bool> read;
    std::future<bool> answer = read.get_future();
    std::thread reader([&] {
        crashpad::UUID id;
        read.set_value(database->GetSettings()->GetClientID(&id));
    });
    const bool answered = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!answered) {
        // Free the blocked reader so that the test can end.
        const int writer = ::open((site.db / "settings.txt").c_str(), O_WRONLY | O_NONBLOCK);
        // A non-blocking open for writing succeeds only while someone has the FIFO open, or is
        // waiting to open it, for reading. Otherwise it returns -1 and there is nothing to close.
        if (writer >= 0)
            ::close(writer);
    }
    // The join has to come before the ASSERT: a failing ASSERT returns from the test, and
    // destroying a thread that was not joined ends the process.
    reader.join();
    ASSERT_TRUE(answered) << "reading a FIFO named settings.txt blocked";
    EXPECT_FALSE(answer.get());
}

TEST(MetadataJson, HoldsThePartsKeysAsSent)
{
    crash_site site;
    site.add_report("3f2a.dmp", "dump", 1);
    crash_report_data data;
    // The literal is split before "e" because that letter is a hexadecimal digit and would
    // otherwise be read as part of the \x9f escape. The comment mixes two-byte and three-byte
    // UTF-8 characters, quotes and a line break, which all must survive the JSON.
    data.user_comment = "Gr\xc3\xb6\xc3\x9f" "e \xe2\x9c\x93 \"quoted\"\nsecond line";
    data.user_email = "";
    ASSERT_EQ(prepare_report(data, site.options()), report_status::ok);

    const QJsonObject prepared = parse_metadata(metadata_json(data));
    // QJsonObject returns its keys sorted, so this list is alphabetical and says nothing about the
    // order in which the fields were set.
    EXPECT_EQ(prepared.keys(), (QStringList{"app_name", "app_version", "client_uuid", "report_uuid", "user_comment",
                                            "user_email"}));
    EXPECT_EQ(prepared.value("client_uuid").toString(), client_id);
    EXPECT_EQ(prepared.value("report_uuid").toString(), "3f2a");
    EXPECT_EQ(prepared.value("user_comment").toString().toStdString(), data.user_comment);
    // toString() gives an empty text for a missing key as well, so the type check is what shows
    // that an empty address is written as a string.
    EXPECT_TRUE(prepared.value("user_email").isString());
    EXPECT_EQ(prepared.value("user_email").toString(), "");
    EXPECT_EQ(prepared.value("app_name").toString(), "Lumora Viewer");
    EXPECT_EQ(prepared.value("app_version").toString(), "1.2.3");
    EXPECT_TRUE(metadata_json(data).contains("\n    \"")) << "the indented form";

    // Fields that were never set are left out altogether, while an empty version is kept: this
    // record has no ids and no address, yet "app_version" and "user_comment" are present.
    crash_report_data bare;
    bare.app_name = "A";
    bare.app_version = "";
    EXPECT_EQ(parse_metadata(metadata_json(bare)).keys(), (QStringList{"app_name", "app_version", "user_comment"}));
}

TEST(SaveReport, WritesTheReportFolderOnceAndNeverOverwrites)
{
    crash_site site;
    // The two control bytes at the end show that the file is copied as binary data.
    const fs::path dump = site.add_report("3f2a.dmp", "dump bytes\x01\x02", 1);
    const fs::path log = site.add_log("run.log", "log text", 1);
    crash_report_data data;
    data.user_comment = "first";
    data.user_email = "";
    ASSERT_EQ(prepare_report(data, site.options()), report_status::ok);

    const fs::path out = site.root / "saved";
    fs::create_directory(out);
    ASSERT_TRUE(save_report_to_folder(data, out));
    const fs::path folder = out / "3f2a";
    EXPECT_EQ(read_file(folder / "3f2a.dmp"), read_file(dump));
    EXPECT_EQ(read_file(folder / "run.log"), read_file(log));
    // The saved file holds exactly the bytes metadata_json returns, so the two forms cannot drift
    // apart unnoticed.
    EXPECT_EQ(QByteArray::fromStdString(read_file(folder / "metadata.json")), metadata_json(data));

    // Changing the comment makes an overwrite visible: had the second save replaced the file,
    // "second" would be read back.
    data.user_comment = "second";
    EXPECT_FALSE(save_report_to_folder(data, out)) << "the second save into one folder";
    EXPECT_EQ(parse_metadata(QByteArray::fromStdString(read_file(folder / "metadata.json"))).value("user_comment"),
              "first");
    // Counts the entries of the target folder: the refused save has left neither a second report
    // folder nor a stray file beside the first.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
}

TEST(SaveReport, ChoosesAndCreatesOnlyAFolderItMayUse)
{
    struct folder_case
    {
        const char* what;
        std::function<fs::path(const fs::path& root)> dir;
        bool saved;
        bool has_log;
    };
    // One missing level is created, two are not: "new" works, but "no/such" fails because its
    // parent is missing as well. These failures are told by a false result, not by an exception.
    const std::vector<folder_case> cases = {
        {"existing folder", [](const fs::path& r) { fs::create_directory(r / "out"); return r / "out"; }, true, true},
        {"missing folder in an existing one", [](const fs::path& r) { return r / "new"; }, true, true},
        {"missing folder and parent", [](const fs::path& r) { return r / "no" / "such"; }, false, true},
        {"a file, not a folder",
         [](const fs::path& r) {
             write_file(r / "file", "x");
             return r / "file";
         },
         false, true},
        {"empty log folder", [](const fs::path& r) { return r / "nolog"; }, true, false},
    };
    for (const folder_case& c : cases) {
        crash_site site;
        site.add_report("3f2a.dmp", "dump", 1);
        if (c.has_log)
            site.add_log("run.log", "log", 1);
        crash_report_data data;
        ASSERT_EQ(prepare_report(data, site.options()), report_status::ok) << c.what;
        // Called only now because it also arranges the case, such as creating the folder or the
        // file that stands in its place.
        const fs::path dir = c.dir(site.root);
        EXPECT_EQ(save_report_to_folder(data, dir), c.saved) << c.what;
        if (c.saved) {
            // Compared as sets, since the order in which a folder lists its entries is not fixed.
            const std::vector<std::string> names = listing_order(dir / "3f2a");
            const std::set<std::string> files(names.begin(), names.end());
            const std::set<std::string> expected = c.has_log ? std::set<std::string>{"3f2a.dmp", "run.log", "metadata.json"}
                                                             : std::set<std::string>{"3f2a.dmp", "metadata.json"};
            EXPECT_EQ(files, expected) << c.what;
        } else {
            // For a target that is a plain file this path runs through a file; exists() answers
            // false to that and does not throw.
            EXPECT_FALSE(fs::exists(dir / "3f2a")) << c.what;
        }
    }
}

TEST(SaveReport, ACopyErrorIsAFailureAndLeavesNoHalfFilledFolder)
{
    struct copy_case
    {
        const char* what;
        bool remove_report;
        bool remove_log;
    };
    // Either loss fails the whole save. That differs from the upload, which leaves out a log it
    // cannot open and sends the report without it.
    for (const copy_case& c : {copy_case{"report gone", true, false}, copy_case{"log gone", false, true}}) {
        crash_site site;
        site.add_report("3f2a.dmp", "dump", 1);
        site.add_log("run.log", "log", 1);
        crash_report_data data;
        ASSERT_EQ(prepare_report(data, site.options()), report_status::ok);
        // The files vanish between preparing and saving.
        if (c.remove_report)
            fs::remove(*data.report_file);
        if (c.remove_log)
            fs::remove(*data.log_file);
        const fs::path out = site.root / "out";
        fs::create_directory(out);
        EXPECT_FALSE(save_report_to_folder(data, out)) << c.what;
        // The report folder must be gone even if one of the two files could be copied. Leftovers
        // would also get in the way of a later save under the same id, as existing files are not
        // replaced.
        EXPECT_FALSE(fs::exists(out / "3f2a")) << c.what;
    }
}

// A report or log replaced by a link after the report was prepared is not copied through it.
TEST(SaveReport, ALinkInPlaceOfAFileIsNotFollowed)
{
    // Runs once with the report replaced and once with the log, because either file could lead the
    // copy to a foreign one.
    for (const bool report : {true, false}) {
        crash_site site;
        site.add_report("3f2a.dmp", "dump", 1);
        site.add_log("run.log", "log", 1);
        write_file(site.root / "secret.txt", "private");
        crash_report_data data;
        ASSERT_EQ(prepare_report(data, site.options()), report_status::ok);
        // Copied out of the record before the file is removed, so that the link is created under
        // exactly the name the record holds.
        const fs::path replaced = report ? *data.report_file : *data.log_file;
        fs::remove(replaced);
        fs::create_symlink(site.root / "secret.txt", replaced);
        const fs::path out = site.root / "out";
        fs::create_directory(out);
        // Refusing the link fails the save as a whole, even though the other file is still intact.
        EXPECT_FALSE(save_report_to_folder(data, out)) << "report replaced: " << report;
        EXPECT_FALSE(fs::exists(out / "3f2a")) << "report replaced: " << report;
    }
}

TEST(SaveReport, AReportFolderThatCannotBeCreatedIsAFileSystemError)
{
    crash_site site;
    site.add_report("3f2a.dmp", "dump", 1);
    crash_report_data data;
    ASSERT_EQ(prepare_report(data, site.options()), report_status::ok);
    const fs::path out = site.root / "out";
    fs::create_directory(out);
    // A plain file takes the name of the report's folder, so the folder cannot be created although
    // the target folder itself is fine.
    write_file(out / "3f2a", "a file where the report folder would go");
    // Here the error is thrown instead of returned as false, so a caller has to be ready for both,
    // as the dialog's offer_to_save is.
    EXPECT_THROW(save_report_to_folder(data, out), fs::filesystem_error);
    // The file that was in the way belongs to the user and must keep its content.
    EXPECT_EQ(read_file(out / "3f2a"), "a file where the report folder would go");
}
