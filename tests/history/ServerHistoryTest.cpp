// What only a shared history on a PostgreSQL server has: rights, schema versions, many writers, a
// server that goes away; and the copy between the two kinds of history.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "HistorySupport.h"
#include "common/PgServer.h"
#include "history/History.h"

using historytest::record;

namespace {

std::vector<messwert_tag> memory(int count, uint16_t sensors = 2) {
  std::vector<messwert_tag> out;
  for (int i = 0; i < count; ++i)
    out.push_back(
        record(2026, 4, 1 + i / 1440, i / 60 % 24, i % 60, 0, static_cast<uint16_t>(1 + i % sensors)));
  return out;
}

struct ServerHistory : ::testing::Test {
  pgtest::Server& server = pgtest::Server::shared();
  std::string location, database, error;

  void SetUp() override {
    ASSERT_TRUE(server.running()) << server.error();
    location = server.freshDatabase();
    ASSERT_FALSE(location.empty()) << server.error();
    database = location.substr(location.rfind('=') + 1);
  }
  std::string value(const std::string& sql) { return server.value(database, sql); }
};

}  // namespace

TEST(HistoryLocation, FlagThenEnvironmentThenSettingThenTheFile) {
  EXPECT_EQ(history::resolveLocation("a.sqlite", "postgresql://x/y", "s"), "a.sqlite");
  EXPECT_EQ(history::resolveLocation("", "postgresql://x/y", "s"), "postgresql://x/y");
  EXPECT_EQ(history::resolveLocation("", "", "s"), "s");
  EXPECT_EQ(history::resolveLocation("", nullptr, ""), history::Store::defaultPath());
  for (const char* server :
       {"postgresql://u@h/db", "postgres://h", "host=/run/postgresql dbname=t", "dbname = t"})
    EXPECT_TRUE(history::isServerLocation(server)) << server;
  for (const char* file : {"/home/u/h.sqlite", "h=1.sqlite", "./x", "C:\\h.sqlite", "", "Host=x"})
    EXPECT_FALSE(history::isServerLocation(file)) << file;
  // Shaped like a server's but not readable by libpq: never a file of that name, the reason said, no
  // secret in it or in the location shown.
  historytest::TempDir dir;
  for (const char* bad :
       {"host=db.example dbname=site bogus=1", "hots=db dbname=site", "password=s3cr3t bogus=1",
        "dbname='site", "postgresql://anna:s3cr3t@db/site?bogus=1", "postgresql://anna:s3%zz@db/site"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(history::isServerLocation(bad));
    const std::string problem = history::serverLocationProblem(bad);
    EXPECT_NE(problem, "");
    EXPECT_EQ(problem.find("s3"), std::string::npos) << problem;
    EXPECT_EQ(history::shownLocation(bad).find("s3"), std::string::npos);
    history::Store store;
    std::string error;
    const std::filesystem::path here = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    EXPECT_FALSE(store.open(bad, error));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    std::filesystem::current_path(here);
    EXPECT_EQ(error.find("s3"), std::string::npos) << error;
  }
  EXPECT_EQ(history::serverLocationProblem("host=/tmp dbname=site"), "");
  EXPECT_EQ(history::shownLocation("host=/tmp sslpassword=s3cr3t dbname=site").find("s3cr3t"),
            std::string::npos);
}

TEST(HistoryLocation, APasswordInTheLocationIsRefusedAndNeverShown) {
  for (const char* location :
       {"postgresql://tarnwick:s3cr3t@localhost/site", "host=/tmp password=s3cr3t dbname=site",
        "postgresql://localhost/site?password=s3cr3t"}) {
    history::Store store;
    std::string error;
    EXPECT_FALSE(store.open(location, error)) << location;
    EXPECT_NE(error.find("~/.pgpass"), std::string::npos) << error;
    EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << error;
    EXPECT_EQ(store.path().find("s3cr3t"), std::string::npos);
    const std::string shown = history::shownLocation(location);
    EXPECT_EQ(shown.find("s3cr3t"), std::string::npos) << shown;
    EXPECT_NE(shown.find("site"), std::string::npos) << shown;
  }
  EXPECT_EQ(history::shownLocation("postgresql://u@h/db"), "postgresql://u@h/db");
}

TEST_F(ServerHistory, ANewerSchemaIsRefusedAndLeftAsItIs) {
  {
    history::Store store;
    ASSERT_TRUE(store.open(location, error)) << error;
  }
  EXPECT_EQ(value("SELECT string_agg(version::text, ',' ORDER BY version) FROM tarnwick_schema"),
            "1,2,3,4,5");
  ASSERT_EQ(server.sql(database, "INSERT INTO tarnwick_schema(version) VALUES(7)"), "");
  history::Store store;
  EXPECT_FALSE(store.open(location, error));
  EXPECT_NE(error.find("newer Tarnwick (schema version 7"), std::string::npos) << error;
  EXPECT_EQ(value("SELECT count(*) FROM tarnwick_schema"), "6");
  history::ImportResult result;
  EXPECT_FALSE(store.importDownload("VLM1", "f.csv", memory(10), result, error));
  EXPECT_EQ(value("SELECT count(*) FROM downloads"), "0");
}

// A history an older Tarnwick kept in public, at an earlier schema version, with the rights its README
// gave by hand: a desk cannot set it up and is told who can; the admin's history init moves it into its
// schema, gives the readings their values and replaces the old rights; the desk then reads and writes.
TEST_F(ServerHistory, AnOlderHistoryInPublicIsMovedUpgradedAndItsOldRightsGo) {
  std::vector<messwert_tag> records = memory(200);
  for (size_t i = 0; i < records.size(); ++i) {
    records[i].temperature = 18.25f + static_cast<float>(i % 17);
    if (i == 6) records[i].humidity = std::numeric_limits<float>::infinity();
    records[i].reserved[5] = 0;
    records[i].reserved[5] = static_cast<uint8_t>(0x100 - messwert::checksum(records[i]));
  }
  {
    history::Store store;
    ASSERT_TRUE(store.open(location, error)) << error;
    history::ImportResult result;
    ASSERT_TRUE(store.importDownload("VLM1", "f.csv", records, result, error)) << error;
  }
  // The tables as version 2 left them, in public, owned by the admin, the writer with INSERT.
  ASSERT_EQ(
      server.sql(
          database,
          "DO $$ DECLARE f text; BEGIN FOR f IN SELECT oid::regprocedure::text FROM pg_proc WHERE "
          "pronamespace = 'tarnwick'::regnamespace LOOP EXECUTE 'DROP FUNCTION ' || f || ' CASCADE'; "
          "END LOOP; END $$; "
          "DROP INDEX readings, readings_from_file, measurements_download; ALTER TABLE measurements "
          "DROP COLUMN humidity, DROP COLUMN temperature, DROP COLUMN ambient; DROP TABLE "
          "reading_hours; ALTER TABLE downloads DROP COLUMN recorded_by, DROP COLUMN recorded_at; "
          "ALTER TABLE limit_changes DROP COLUMN recorded_by, DROP COLUMN recorded_at, DROP COLUMN reason; "
          "DROP TABLE label_changes, excursion_comments; "
          "DELETE FROM tarnwick_schema WHERE version > 2; "
          "DO $$ DECLARE t text; BEGIN FOR t IN SELECT c.relname FROM pg_class c WHERE "
          "c.relnamespace = 'tarnwick'::regnamespace AND c.relkind IN ('r', 'S') AND NOT EXISTS "
          "(SELECT 1 FROM pg_depend d WHERE d.objid = c.oid AND d.deptype IN ('a', 'i')) LOOP "
          "EXECUTE format('ALTER TABLE tarnwick.%I SET SCHEMA public', t); EXECUTE "
          "format('ALTER TABLE public.%I OWNER TO tarnwick', t); END LOOP; END $$; "
          "DROP SCHEMA tarnwick; GRANT SELECT, INSERT ON ALL TABLES IN SCHEMA public TO desk; "
          "GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO desk"),
      "");
  history::Store store;
  EXPECT_FALSE(store.open(location, error));
  EXPECT_NE(error.find("tarnwick-cli history init"), std::string::npos) << error;
  EXPECT_NE(error.find("version 2 in public"), std::string::npos) << error;

  std::string sql;
  ASSERT_TRUE(history::setUpServer(server.location(database), "tarnwick_writer", "tarnwick_reviewer", false,
                                   sql, error))
      << error;
  EXPECT_EQ(value("SELECT string_agg(version::text, ',' ORDER BY version) FROM tarnwick.tarnwick_schema"),
            "1,2,3,4,5");
  EXPECT_EQ(value("SELECT count(*) FROM pg_class WHERE relnamespace = 'public'::regnamespace"), "0");
  EXPECT_EQ(value("SELECT count(*) FROM pg_class WHERE relnamespace = 'tarnwick'::regnamespace AND relowner "
                  "<> 'tarnwick_owner'::regrole"),
            "0");
  EXPECT_EQ(value("SELECT has_table_privilege('desk', 'tarnwick.measurements', 'INSERT')"), "f");
  ASSERT_TRUE(store.open(location, error)) << error;
  history::EnvelopeQuery q;
  q.logger = "VLM1";
  ASSERT_TRUE(history::recordTime(records.front(), q.from));
  ASSERT_TRUE(history::recordTime(records.back(), q.to));
  q.columns = 1;
  q.sensors = {1};
  std::vector<history::EnvelopeCell> cells;
  ASSERT_TRUE(store.envelope(q, cells, error)) << error;
  ASSERT_EQ(cells.size(), 1u);
  EXPECT_EQ(cells[0].readings, 100);
  EXPECT_EQ(cells[0].temperatureMin, 18.25);
  EXPECT_EQ(cells[0].temperatureMax, 34.25);
  EXPECT_EQ(cells[0].humidityMax, 45.25);
  history::ImportResult result;
  std::vector<messwert_tag> more = records;
  const std::vector<messwert_tag> later = memory(210);
  more.insert(more.end(), later.begin() + 200, later.end());
  ASSERT_TRUE(store.importDownload("VLM1", "g.csv", more, result, error)) << error;
  EXPECT_EQ(result.added, 10);
  // A second init changes nothing.
  ASSERT_TRUE(history::setUpServer(server.location(database), "tarnwick_writer", "tarnwick_reviewer", false,
                                   sql, error))
      << error;
  EXPECT_EQ(value("SELECT count(*) FROM measurements"), "210");
}

// Two PCs downloading the same logger at the same moment: every record once, each import whole.
TEST_F(ServerHistory, ImportsOfOneLoggerAtOnceKeepEachRecordOnce) {
  constexpr int kWriters = 4;
  {
    // A logger the history knows: its writers meet at its records, not at its first row.
    history::Store first;
    history::ImportResult result;
    ASSERT_TRUE(first.open(location, error) &&
                first.importDownload("VLM1", "pc.csv", memory(100), result, error))
        << error;
  }
  std::vector<std::thread> writers;
  std::atomic<int> done{0};
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      history::Store store;
      std::string failure;
      history::ImportResult result;
      if (store.open(location, failure) && store.importDownload("VLM1", "pc" + std::to_string(w) + ".csv",
                                                                memory(2000 + 500 * w), result, failure))
        ++done;
      else
        ADD_FAILURE() << failure;
    });
  for (auto& t : writers) t.join();
  ASSERT_EQ(done, kWriters);
  EXPECT_EQ(value("SELECT count(*) FROM measurements"), "3500");
  EXPECT_EQ(value("SELECT sum(added) FROM downloads"), "3500");
  EXPECT_EQ(value("SELECT count(*) FROM downloads"), std::to_string(kWriters + 1));
}

// The server stops while an import waits for its turn: nothing of it is kept, the message says so,
// and the next import, once the server is back, goes in whole.
TEST(ServerHistoryStopped, AnImportCutOffLeavesNothingHalfWritten) {
  pgtest::Server server;  // its own, as it is stopped
  ASSERT_TRUE(server.running()) << server.error();
  std::string error;
  history::Store store;
  ASSERT_TRUE(store.open(server.location(), error)) << error;
  history::ImportResult result;
  ASSERT_TRUE(store.importDownload("VLM1", "a.csv", memory(100), result, error)) << error;

  // Another session holds the logger's turn, so the import is under way when the server stops.
  PGconn* holder = PQconnectdb(server.location().c_str());
  PGresult* held = PQexec(holder, "BEGIN; SELECT tarnwick.lock_logger('VLM1')");
  ASSERT_EQ(PQresultStatus(held), PGRES_TUPLES_OK) << PQerrorMessage(holder);
  PQclear(held);
  std::atomic<bool> finished{false};
  bool imported = true;
  std::string failure;
  std::thread importer([&] {
    history::ImportResult r;
    imported = store.importDownload("VLM1", "b.csv", memory(16384), r, failure);
    finished = true;
  });
  bool waiting = false;
  for (int i = 0; i < 3000 && !waiting; ++i) {
    waiting = server.value("tarnwick",
                           "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'tarnwick' AND "
                           "wait_event_type = 'Lock'") == "1";
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(waiting);
  PQfinish(holder);
  ASSERT_TRUE(server.pause());
  importer.join();
  EXPECT_FALSE(imported);
  EXPECT_NE(failure.find("the download was not added"), std::string::npos) << failure;

  ASSERT_TRUE(server.resume());
  EXPECT_EQ(server.value("tarnwick", "SELECT count(*) FROM measurements"), "100");
  EXPECT_EQ(server.value("tarnwick", "SELECT count(*) FROM downloads"), "1");
  ASSERT_TRUE(store.importDownload("VLM1", "c.csv", memory(16384), result, error)) << error;
  EXPECT_EQ(result.added, 16384 - 100);
  EXPECT_EQ(server.value("tarnwick", "SELECT count(*) FROM measurements"), "16384");
}

// A file's history into the server and back: the records with their flags and sources, the downloads
// with their counts; a second copy adds nothing.
TEST_F(ServerHistory, ACopyKeepsWhereEachRecordCameFromAndTwiceAddsNothing) {
  historytest::TempDir dir;
  const std::string file = dir / "h.sqlite", back = dir / "back.sqlite";
  history::Store local;
  ASSERT_TRUE(local.open(file, error)) << error;
  std::vector<messwert_tag> first = memory(40);
  first[3] = historytest::withBadChecksum(first[3]);
  history::ImportResult result;
  ASSERT_TRUE(local.importDownload("VLM1", "/d/1.csv", first, result, error, history::kDeviceUsb)) << error;
  const std::vector<messwert_tag> fifty = memory(50);
  const std::vector<messwert_tag> later(fifty.begin() + 45, fifty.end());
  ASSERT_TRUE(local.importCsvRecords("VLM1", "/d/x.csv", later, std::vector<bool>(5, false), result, error));
  ASSERT_TRUE(local.importDownload("VLM2", "/d/2.csv", memory(30), result, error)) << error;
  // What is noted beside the readings: limits with their changes, clock zones, firmware seen.
  history::Limits limits;
  limits.temperature.upper = 8;
  limits.humidity.lower = 20.5;
  ASSERT_TRUE(local.setLimits("VLM1", std::nullopt, limits, {"desk-a", "anna"}, error)) << error;
  limits.temperature.delay = 900;
  ASSERT_TRUE(local.setLimits("VLM1", uint16_t{2}, limits, {"desk-b", "ben"}, error)) << error;
  ASSERT_TRUE(local.setLimits("VLM2", uint16_t{1}, limits, {"desk-b", "ben"}, error)) << error;
  ASSERT_TRUE(local.clearLimits("VLM2", uint16_t{1}, {"desk-a", "anna"}, error, "Logger retired")) << error;
  ASSERT_TRUE(
      local.recordClockZone("VLM1", 1000, {"Europe/Berlin", 3600}, history::ClockZoneKind::setTime, error));
  ASSERT_TRUE(local.recordFirmware("VLM2", 2000, "1.07", error)) << error;
  // What people added: a name and place, a comment on an excursion.
  ASSERT_TRUE(local.setLoggerLabel("VLM1", std::string("Fridge 3"), std::string("Vaccine store"),
                                   {"desk-a", "anna"}, error))
      << error;
  history::ExcursionComment comment;
  comment.sensor = 1;
  comment.quantity = "temperature";
  comment.start = 3000;
  comment.utc = 4000;
  comment.who = {"desk-b", "ben"};
  comment.cause = "Door open";
  ASSERT_TRUE(local.addExcursionComment("VLM2", comment, error)) << error;

  auto copy = [&](history::Store& from, const std::string& to, int64_t expectAdded, int64_t expectNotes) {
    history::Store target;
    ASSERT_TRUE(target.open(to, error)) << error;
    history::CopyResult copied;
    int64_t calls = 0;
    ASSERT_TRUE(history::copyHistory(
        from, target, [&](int64_t, int64_t) { ++calls; }, copied, error))
        << error;
    EXPECT_EQ(copied.downloads, 3);
    EXPECT_EQ(copied.records, 75);
    EXPECT_EQ(copied.added, expectAdded);
    EXPECT_EQ(copied.notes, expectNotes);
    EXPECT_EQ(calls, 4);
  };
  copy(local, location, 75, 8);
  copy(local, location, 0, 0);
  history::Store shared;
  ASSERT_TRUE(shared.open(location, error)) << error;
  copy(shared, back, 75, 8);
  copy(shared, back, 0, 0);

  history::Store returned;
  ASSERT_TRUE(returned.open(back, error)) << error;
  for (history::Store* store : {&shared, &returned}) {
    EXPECT_EQ(store->loggers(), (std::vector<std::string>{"VLM1", "VLM2"}));
    const auto rows = store->downloads("");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].device, "USB");
    EXPECT_TRUE(rows[1].fromFile);
    EXPECT_EQ(rows[1].added, 5);
    for (const std::string logger : {"VLM1", "VLM2"}) {
      SCOPED_TRACE(logger);
      std::vector<history::LimitChange> changes, originalChanges;
      std::vector<history::LimitsRow> limitRows, originalRows;
      ASSERT_TRUE(store->limitChanges(logger, changes, error) &&
                  local.limitChanges(logger, originalChanges, error));
      EXPECT_EQ(changes, originalChanges);
      ASSERT_TRUE(store->limitRows(logger, limitRows, error) && local.limitRows(logger, originalRows, error));
      ASSERT_EQ(limitRows.size(), originalRows.size());
      for (size_t i = 0; i < limitRows.size(); ++i) {
        EXPECT_EQ(limitRows[i].sensor, originalRows[i].sensor);
        EXPECT_EQ(history::limitsText(limitRows[i].limits), history::limitsText(originalRows[i].limits));
      }
      std::vector<history::ClockZoneRow> zones;
      std::vector<std::pair<int64_t, std::string>> seen, originalSeen;
      ASSERT_TRUE(store->clockZones(logger, zones, error)) << error;
      ASSERT_EQ(zones.size(), logger == "VLM1" ? 1u : 0u);
      for (const history::ClockZoneRow& zone : zones)
        EXPECT_EQ(zone.zone.name + " " + std::to_string(zone.zone.offset), "Europe/Berlin 3600");
      ASSERT_TRUE(store->firmwareSeen(logger, seen, error) &&
                  local.firmwareSeen(logger, originalSeen, error));
      EXPECT_EQ(seen, originalSeen);
    }
    EXPECT_EQ(store->firmwareLastSeen("VLM2"), "1.07");
    history::LoggerLabel label;
    std::vector<history::ExcursionComment> comments;
    ASSERT_TRUE(store->loggerLabel("VLM1", label, error) && store->excursionComments("VLM2", comments, error))
        << error;
    EXPECT_EQ(label.name + " / " + label.place, "Fridge 3 / Vaccine store");
    ASSERT_EQ(comments.size(), 1u);
    EXPECT_EQ(comments[0].utc, 4000);
    EXPECT_EQ(comments[0].who.user + " " + comments[0].cause, "ben Door open");
    std::vector<history::StoredRecord> all, original;
    ASSERT_TRUE(store->query(history::Query{}, all, error)) << error;
    ASSERT_TRUE(local.query(history::Query{}, original, error)) << error;
    ASSERT_EQ(all.size(), original.size());
    const auto originalRows = local.downloads("");
    for (size_t i = 0; i < all.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(all[i].logger, original[i].logger);
      EXPECT_EQ(all[i].time, original[i].time);
      uint8_t a[messwert::kRecordSize], b[messwert::kRecordSize];
      messwert::toBytes(all[i].record, a);
      messwert::toBytes(original[i].record, b);
      EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
      EXPECT_EQ(all[i].checksumError, original[i].checksumError);
      EXPECT_EQ(all[i].fromFile, original[i].fromFile);
      // The same download, by its place in the list.
      size_t mine = 0, theirs = 0;
      while (mine < rows.size() && rows[mine].id != all[i].download) ++mine;
      while (theirs < originalRows.size() && originalRows[theirs].id != original[i].download) ++theirs;
      EXPECT_EQ(mine, theirs);
    }
  }
}

// Another PC's import that does not end: this one gives up after its wait, as with the file.
TEST_F(ServerHistory, AnImportWaitsForAnotherWriterOfTheLoggerOnlySoLong) {
  history::Store store;
  history::ImportResult result;
  ASSERT_TRUE(store.open(location, error)) << error;
  ASSERT_TRUE(store.importDownload("VLM1", "a.csv", memory(10), result, error)) << error;
  // The other desk's import under way: it holds the logger's row.
  PGconn* holder = PQconnectdb(server.location(database, "desk2").c_str());
  PGresult* held = PQexec(holder, "BEGIN; SELECT tarnwick.lock_logger('VLM1')");
  ASSERT_EQ(PQresultStatus(held), PGRES_TUPLES_OK) << PQerrorMessage(holder);
  PQclear(held);
  store.setBusyTimeout(200);
  EXPECT_FALSE(store.importDownload("VLM1", "b.csv", memory(20), result, error));
  EXPECT_NE(error.find("lock timeout"), std::string::npos) << error;
  EXPECT_NE(error.find("for another program writing to the same logger"), std::string::npos) << error;
  PQfinish(holder);
  ASSERT_TRUE(store.importDownload("VLM1", "c.csv", memory(20), result, error)) << error;
  EXPECT_EQ(result.added, 10);
}
