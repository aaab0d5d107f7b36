#include "challenge/archive.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/gzip.h"
#include "base/process.h"
#include "base/sha256.h"
#include "base/tar.h"
#include "support/scratch_env.h"
#include "support/tool_skip.h"

namespace brelvox::challenge {
namespace {

namespace fs = std::filesystem;

std::string category_of(const Error& e) {
  const auto* r = e.as<ArchiveRejection>();
  return r ? r->category : "not an archive rejection: " + e.text();
}

template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : category_of(r.error());
}

void write_file(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Runs a peer program; its exit code and output.
ProcessOutput run(std::vector<std::string> argv, std::string dir = {}, std::string in = {}) {
  ProcessSpec command{.argv = std::move(argv), .dir = std::move(dir)};
  command.in = Stdio::pipe();
  command.out = Stdio::pipe();
  command.err = Stdio::pipe();
  auto r = run_capture(Context::background(), command, std::move(in), 64u << 20);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  if (r) return *r;
  ProcessOutput failed;
  failed.exit_code = -1;
  return failed;
}

bool have(std::string_view program) { return static_cast<bool>(look_path(program)); }

std::string manifest_for(const std::vector<ArchiveFile>& task, std::string_view bundle_checksum = "same") {
  const std::string sum = CanonicalFileChecksum(task);
  return fmt::format(R"({{"schema_version":1,"challenge_id":"ch-1","slug":"two-sum","version":3,)"
                     R"("task_checksum":"{}","bundle_checksum":"{}","task_type":"algo","runtimes":["go"],"x":1}})",
                     sum, bundle_checksum == "same" ? sum : std::string(bundle_checksum));
}

// A bundle written by our own tar writer, members in the given order.
std::string bundle(const std::vector<ArchiveFile>& members, bool with_dir = false) {
  auto bytes = writeDeterministicArchive(members, with_dir);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::string();
}

TEST(ChallengeArchive, CanonicalChecksumKnownValue) {
  EXPECT_EQ(CanonicalFileChecksum({{"task/a.txt", "abc"}}),
            "73d6e0fe9c0d0f756f30bfb8866bfeea5e71bdc9a6b35f04552582820bdd6aa8");
  EXPECT_EQ(CanonicalFileChecksum({}), sha256_hex(""));
  // Order of the input does not matter; equal names are ordered by hash.
  EXPECT_EQ(CanonicalFileChecksum({{"b", "1"}, {"a", "2"}, {"a", "1"}}),
            CanonicalFileChecksum({{"a", "1"}, {"a", "2"}, {"b", "1"}}));
}

TEST(ChallengeArchive, WorkspaceFileNamePolicy) {
  const std::string collection = "workspace file is excluded by collection policy";
  const std::string secret = "workspace file is excluded by secret policy";
  const struct {
    const char* name;
    std::string err;
  } cases[] = {
      {"main.go", ""},
      {"notes/env.txt", ""},
      {"a/.environment", ""},
      {"keys.txt", ""},
      {".env", secret},
      {"cfg/.env.local", secret},
      {"certs/server.pem", secret},
      {"config/KEY.KEY", secret},
      {"store.P12", secret},
      {"x.pfx", secret},
      {"a/\xE2\x84\xAA" "ey.\xE2\x84\xAA" "EY", secret},  // U+212A lower-cases to "k"
      {"Vendor/lib.go", collection},
      {"build", collection},
      {"src/node_modules/x.js", collection},
      {"a/.GIT/config", collection},
      {"__pycache__/m.pyc", collection},
      {".venv/bin/python", collection},
      {"builds/x", ""},
  };
  for (const auto& c : cases) {
    auto st = ValidateWorkspaceFileName(c.name);
    EXPECT_EQ(st ? "" : st.error().text(), c.err) << c.name;
  }
}

TEST(ChallengeArchive, NormalizeArchiveFiles) {
  auto ok = normalizeArchiveFiles({{"notes.txt", "n"}, {"./a/b.txt", "b"}, {"src/src/x.txt", "x"}}, "src", true);
  ASSERT_TRUE(ok) << ok.error().text();
  std::vector<std::string> names;
  for (const auto& f : *ok) names.push_back(f.name);
  // A name that already carries the root keeps its place: src/src/x.txt is
  // never moved onto src/x.txt.
  EXPECT_EQ(names, (std::vector<std::string>{"src/a/b.txt", "src/notes.txt", "src/src/x.txt"}));

  const struct {
    std::vector<ArchiveFile> in;
    const char* root;
    std::string err;
  } cases[] = {
      {{{"../x", ""}}, "src", "normalize archive file: unsafe archive path"},
      {{{"a/.", ""}}, "src", "normalize archive file: unsafe archive path"},
      {{{".", ""}}, "src", "normalize archive file: unsafe archive path"},
      {{{"x", ""}, {"src/x", ""}}, "src", "normalize archive file: duplicate canonical path"},
      {{{"x", ""}, {"a/../x", ""}}, "src", "normalize archive file: duplicate canonical path"},
      {{{"secrets/.env", ""}}, "src", "workspace file is excluded by secret policy"},
      {{{"tests/t.go", ""}}, "task", "normalize archive file: hidden test path is not public bundle input"},
      {{{"hidden", ""}}, "task", "normalize archive file: hidden test path is not public bundle input"},
      {{{"testsuite/t.go", ""}, {".env", ""}}, "task", ""},  // no file policy for bundles
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto got = normalizeArchiveFiles(cases[i].in, cases[i].root, cases[i].root == std::string("src"));
    EXPECT_EQ(got ? "" : got.error().text(), cases[i].err) << "case " << i;
  }
}

TEST(ChallengeArchive, SubmissionIsDeterministicAndReadsBack) {
  const std::vector<ArchiveFile> files = {{"notes.txt", "hello\n"}, {"a/b.txt", std::string(3000, 'z')}};
  auto one = BuildSubmissionArchive(files);
  auto two = BuildSubmissionArchive(files);
  ASSERT_TRUE(one) << one.error().text();
  ASSERT_TRUE(two);
  EXPECT_EQ(one->bytes, two->bytes);
  EXPECT_EQ(one->checksum, sha256_hex(one->bytes));
  EXPECT_EQ(one->bytes.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10));

  auto back = ValidateSubmissionArchive(one->bytes, DefaultArchiveLimits(), one->checksum);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(back->files.size(), 2u);
  EXPECT_EQ(back->files[0], (ArchiveFile{"a/b.txt", std::string(3000, 'z')}));
  EXPECT_EQ(back->files[1], (ArchiveFile{"notes.txt", "hello\n"}));
  EXPECT_EQ(back->expanded_size, 3006);
  EXPECT_EQ(back->compressed_size, static_cast<std::int64_t>(one->bytes.size()));
  EXPECT_FALSE(back->manifest);

  EXPECT_EQ(outcome(ValidateSubmissionArchive(one->bytes, DefaultArchiveLimits(), std::string(64, '0'))),
            "artifact_checksum");
  auto none = BuildSubmissionArchive({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "build submission archive: no eligible files");
  EXPECT_EQ(BuildSubmissionArchive({{"a/.git/HEAD", ""}}).error().text(),
            "workspace file is excluded by collection policy");
}

TEST(ChallengeArchive, BundleChecks) {
  const std::vector<ArchiveFile> task = {{"task/README.md", "# Two sum\n"}, {"task/io/in.txt", "1 2\n"}};
  auto good = bundle({{"challenge.json", manifest_for(task)}, task[0], task[1]}, true);
  auto ok = ValidateChallengeBundle(good, DefaultArchiveLimits(), sha256_hex(good));
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_TRUE(ok->manifest);
  EXPECT_EQ(ok->manifest->challenge_id, "ch-1");
  EXPECT_EQ(ok->manifest->runtimes, (std::vector<std::string>{"go"}));
  EXPECT_EQ(ok->files, task);
  EXPECT_EQ(ok->expanded_size,
            static_cast<std::int64_t>(manifest_for(task).size() + task[0].data.size() + task[1].data.size()));

  ArchiveLimits one_file = DefaultArchiveLimits();
  one_file.max_files = 1;
  const ArchiveFile t1 = {"task/a", "a"};
  const std::string one_task_manifest = manifest_for({t1});
  const struct {
    std::string archive;
    ArchiveLimits limits;
    std::string want;
  } cases[] = {
      {good, one_file, "file_count"},
      // The manifest is never kept, but counted when it arrives after a file.
      {bundle({{"challenge.json", one_task_manifest}, t1}), one_file, "ok"},
      {bundle({t1, {"challenge.json", one_task_manifest}}), one_file, "file_count"},
      {bundle({t1}), DefaultArchiveLimits(), "manifest_missing"},
      {bundle({{"challenge.json", "{not json"}, t1}), DefaultArchiveLimits(), "manifest"},
      {bundle({{"challenge.json", manifest_for({t1}, "")}, t1}), DefaultArchiveLimits(), "manifest_checksum"},
      {bundle({{"challenge.json", manifest_for({t1})}, t1, {"task/b", "b"}}), DefaultArchiveLimits(),
       "manifest_checksum"},
      {bundle({{"challenge.json", R"({"schema_version":2,"challenge_id":"c","version":1})"}}), DefaultArchiveLimits(),
       "manifest_identity"},
      {bundle({{"challenge.json", R"({"schema_version":1,"challenge_id":"","version":1})"}}), DefaultArchiveLimits(),
       "manifest_identity"},
      {bundle({{"challenge.json", R"({"schema_version":1,"challenge_id":"c","version":0})"}}), DefaultArchiveLimits(),
       "manifest_identity"},
      {bundle({{"README.md", "x"}}), DefaultArchiveLimits(), "bundle_layout"},
      {bundle({{"src/main.go", "x"}}), DefaultArchiveLimits(), "bundle_layout"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(outcome(ValidateChallengeBundle(cases[i].archive, cases[i].limits, "")), cases[i].want)
        << "case " << i;
  }
}

TEST(ChallengeArchive, LimitsRefuseBeforeReading) {
  const std::string archive = bundle({{"src/a/b/c.txt", "12345"}, {"src/d.txt", "678"}});
  auto limits = [](auto change) {
    ArchiveLimits l = DefaultArchiveLimits();
    change(l);
    return l;
  };
  const struct {
    ArchiveLimits limits;
    std::string want;
  } cases[] = {
      {DefaultArchiveLimits(), "ok"},
      {limits([](auto& l) { l.max_path_depth = 3; }), "path_depth"},
      {limits([](auto& l) { l.max_file_bytes = 4; }), "file_size"},
      {limits([](auto& l) { l.max_files = 1; }), "file_count"},
      {limits([&](auto& l) { l.max_compressed_bytes = l.max_expanded_bytes = 7; l.max_file_bytes = 5; }),
       "compressed_size"},
      {limits([&](auto& l) {
         l.max_compressed_bytes = static_cast<std::int64_t>(archive.size());
         l.max_expanded_bytes = l.max_compressed_bytes;
         l.max_file_bytes = 5;
       }),
       "ok"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(outcome(ValidateSubmissionArchive(archive, cases[i].limits, "")), cases[i].want) << "case " << i;
  }
  // Expanded limit must be at least the compressed one, so test it with a
  // zero-filled member that compresses well.
  const std::string big = bundle({{"src/z", std::string(4000, '\0')}, {"src/y", std::string(4000, '\0')}});
  ArchiveLimits expand{.max_compressed_bytes = static_cast<std::int64_t>(big.size()), .max_expanded_bytes = 6000,
                       .max_file_bytes = 4000, .max_files = 10, .max_path_depth = 10, .max_expansion_ratio = 10000};
  EXPECT_EQ(outcome(ValidateSubmissionArchive(big, expand, "")), "expanded_size");
  // Bad limits are refused as they are, before the archive is looked at.
  auto bad = ValidateSubmissionArchive(archive, ArchiveLimits{}, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "archive: byte limits must be positive");
}

// Python's tarfile makes the hostile members; gzip framing faults are made
// from our own archive.
const char* kHostileMaker = R"PY(
import gzip, hashlib, io, json, os, sys, tarfile
out = sys.argv[1]
def gz(raw): return gzip.compress(raw, compresslevel=9, mtime=0)
def tar(members, fmt=tarfile.PAX_FORMAT, **kw):
    b = io.BytesIO()
    with tarfile.open(fileobj=b, mode='w', format=fmt, **kw) as t:
        for info, data in members:
            if data is not None:
                info.size = len(data)
            t.addfile(info, io.BytesIO(data) if data is not None else None)
    return b.getvalue()
def reg(name, data=b'x'):
    ti = tarfile.TarInfo(name); ti.mode = 0o644; return (ti, data)
def special(name, typ, link='', size=0):
    ti = tarfile.TarInfo(name); ti.type = typ; ti.linkname = link; ti.size = size; return (ti, None)
def canonical(files):
    entries = sorted((n, hashlib.sha256(d).hexdigest()) for n, d in files)
    return hashlib.sha256(''.join('%d:%s:%s\n' % (len(n.encode()), n, h) for n, h in entries).encode()).hexdigest()
def manifest(files):
    c = canonical(files)
    return json.dumps({"schema_version": 1, "challenge_id": "ch-1", "version": 1,
                       "task_checksum": c, "bundle_checksum": c}).encode()
def write(name, data):
    with open(os.path.join(out, name), 'wb') as f: f.write(data)
task = [('task/a.txt', b'abc')]
good = [reg('challenge.json', manifest(task))] + [reg(n, d) for n, d in task]
write('good', gz(tar(good)))
long_task = [('task/' + 'd' * 120 + '/' + 'f' * 110 + '.txt', b'long'), ('task/\u00fcber.txt', b'u')]
write('long_gnu', gz(tar([reg('challenge.json', manifest(long_task))] + [reg(n, d) for n, d in long_task],
                         fmt=tarfile.GNU_FORMAT)))
write('long_pax', gz(tar([reg('challenge.json', manifest(long_task))] + [reg(n, d) for n, d in long_task])))
write('symlink', gz(tar(good + [special('task/link', tarfile.SYMTYPE, '../../etc/passwd')])))
write('hardlink', gz(tar(good + [special('task/hard', tarfile.LNKTYPE, 'task/a.txt')])))
write('fifo', gz(tar(good + [special('task/pipe', tarfile.FIFOTYPE)])))
write('chardev', gz(tar(good + [special('task/tty', tarfile.CHRTYPE)])))
write('dotdot', gz(tar([reg('../x')])))
write('task_dotdot', gz(tar([reg('task/../../x')])))
write('abs', gz(tar([reg('/abs')])))
write('backslash_abs', gz(tar([reg('\\\\server\\share')])))
write('dot', gz(tar([special('./', tarfile.DIRTYPE)])))
write('dup', gz(tar([reg('task/x'), reg('./task/x')])))
old = tarfile.TarInfo('task/old/'); old.type = tarfile.AREGTYPE
write('old_dir', gz(tar(good + [(old, None)])))
write('dup_dir', gz(tar([special('task', tarfile.DIRTYPE), special('task/', tarfile.DIRTYPE)])))
write('readme', gz(tar(good + [reg('README.md')])))
write('dir_src', gz(tar([special('src', tarfile.DIRTYPE)] + good)))
write('dir_other', gz(tar([special('docs', tarfile.DIRTYPE)] + good)))
write('dir_size', gz(tar([special('task/d', tarfile.DIRTYPE, size=5)])))
write('global', gz(tar(good, pax_headers={'comment': 'global'})))
neg = bytearray(tar([reg('task/neg', b'')], fmt=tarfile.GNU_FORMAT))
neg[124:136] = b'\xff' * 12
neg[148:156] = b' ' * 8
neg[148:156] = b'%06o\x00 ' % sum(neg[:512])
write('negative_size', gz(bytes(neg)))
bad = bytearray(tar(good))
bad[0] ^= 1
write('bad_checksum', gz(bytes(bad)))
raw = tar(good)
write('cut_in_data', gz(raw[:512 + 50]))
write('cut_in_header', gz(raw[:512 * 2 + 200]))
write('zero_bomb', gz(tar([reg('challenge.json', manifest([('task/zero', bytes(1 << 20))])),
                           reg('task/zero', bytes(1 << 20))])))
write('not_gzip', raw)
)PY";

class HostileArchives : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("python3")) BRELVOX_SKIP_WITHOUT_TOOL("python3 is not installed");
    dir_ = test::test_dir_path(fs::temp_directory_path(), "brelvox-archive");
    fs::create_directories(dir_);
    write_file(dir_ / "make.py", kHostileMaker);
    auto r = run({"python3", (dir_ / "make.py").string(), dir_.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string read(const std::string& name) { return test::slurp(dir_ / name); }

  fs::path dir_;
};

TEST_F(HostileArchives, EachIsRefusedWithItsCategory) {
  const std::string good = read("good");
  ASSERT_FALSE(good.empty());
  std::string flipped = good;
  flipped[flipped.size() - 6] ^= 0x01;  // inside the CRC-32
  std::string wrong_length = good;
  wrong_length.back() ^= 0x01;
  std::string empty_member;
  {
    auto g = gzip_compress("");
    ASSERT_TRUE(g);
    empty_member = *g;
  }
  ArchiveLimits wide = DefaultArchiveLimits();
  wide.max_expansion_ratio = 10000;

  const struct {
    std::string name;
    std::string archive;
    ArchiveLimits limits;
    std::string want;
  } cases[] = {
      {"good", good, DefaultArchiveLimits(), "ok"},
      {"long_gnu", read("long_gnu"), DefaultArchiveLimits(), "ok"},
      {"long_pax", read("long_pax"), DefaultArchiveLimits(), "ok"},
      {"dir_src", read("dir_src"), DefaultArchiveLimits(), "ok"},
      {"old_dir", read("old_dir"), DefaultArchiveLimits(), "ok"},
      {"symlink", read("symlink"), DefaultArchiveLimits(), "entry_type"},
      {"hardlink", read("hardlink"), DefaultArchiveLimits(), "entry_type"},
      {"fifo", read("fifo"), DefaultArchiveLimits(), "entry_type"},
      {"chardev", read("chardev"), DefaultArchiveLimits(), "entry_type"},
      {"global", read("global"), DefaultArchiveLimits(), "entry_type"},
      {"dotdot", read("dotdot"), DefaultArchiveLimits(), "path"},
      {"task_dotdot", read("task_dotdot"), DefaultArchiveLimits(), "path"},
      {"abs", read("abs"), DefaultArchiveLimits(), "path"},
      {"backslash_abs", read("backslash_abs"), DefaultArchiveLimits(), "path"},
      {"dot", read("dot"), DefaultArchiveLimits(), "path"},
      {"dup", read("dup"), DefaultArchiveLimits(), "duplicate_path"},
      {"dup_dir", read("dup_dir"), DefaultArchiveLimits(), "duplicate_path"},
      {"readme", read("readme"), DefaultArchiveLimits(), "bundle_layout"},
      {"dir_other", read("dir_other"), DefaultArchiveLimits(), "bundle_layout"},
      {"dir_size", read("dir_size"), DefaultArchiveLimits(), "directory_size"},
      {"negative_size", read("negative_size"), DefaultArchiveLimits(), "file_size"},
      {"bad_checksum", read("bad_checksum"), DefaultArchiveLimits(), "tar"},
      {"cut_in_header", read("cut_in_header"), DefaultArchiveLimits(), "tar"},
      {"cut_in_data", read("cut_in_data"), DefaultArchiveLimits(), "truncated_file"},
      {"not_gzip", read("not_gzip"), DefaultArchiveLimits(), "gzip"},
      {"empty input", "", DefaultArchiveLimits(), "gzip"},
      {"concatenated", good + empty_member, DefaultArchiveLimits(), "trailing_data"},
      {"concatenated twice", good + good, DefaultArchiveLimits(), "trailing_data"},
      {"appended byte", good + std::string(1, '\0'), DefaultArchiveLimits(), "trailing_data"},
      {"flipped crc", flipped, DefaultArchiveLimits(), "gzip_trailer"},
      {"wrong length", wrong_length, DefaultArchiveLimits(), "gzip_trailer"},
      {"cut trailer", good.substr(0, good.size() - 3), DefaultArchiveLimits(), "gzip_trailer"},
      {"zero_bomb", read("zero_bomb"), DefaultArchiveLimits(), "expansion_ratio"},
      {"zero_bomb wide", read("zero_bomb"), wide, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(ValidateChallengeBundle(c.archive, c.limits, "")), c.want) << c.name;
  }
  auto err = ValidateChallengeBundle(read("symlink"), DefaultArchiveLimits(), "");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "challenge archive rejected: entry_type");
}

TEST_F(HostileArchives, SubmissionLayout) {
  const struct {
    std::vector<ArchiveFile> members;
    std::string want;
  } cases[] = {
      {{{"src/ok.txt", "x"}}, "ok"},
      {{{"task/a", "x"}}, "submission_layout"},
      {{{"src/.env", "x"}}, "collection_policy"},
      {{{"src/a/node_modules/x", "x"}}, "collection_policy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(ValidateSubmissionArchive(bundle(c.members), DefaultArchiveLimits(), "")), c.want)
        << c.members[0].name;
  }
  // Directories outside src/ are refused too; an archive of only directories
  // holds no file.
  EXPECT_EQ(outcome(ValidateSubmissionArchive(read("dir_other"), DefaultArchiveLimits(), "")), "submission_layout");
  EXPECT_EQ(outcome(ValidateSubmissionArchive(bundle({}, true), DefaultArchiveLimits(), "")), "empty");
  EXPECT_EQ(outcome(validateArchive(bundle({{"tests/a_test.go", "x"}}), DefaultArchiveLimits(),
                                    archivePurpose::archiveHiddenTests)),
            "ok");
  EXPECT_EQ(outcome(validateArchive(bundle({{"task/a", "x"}}), DefaultArchiveLimits(),
                                    archivePurpose::archiveHiddenTests)),
            "hidden_tests_layout");
}

TEST(ChallengeArchive, InflatedBytesOutsideFilesCountAgainstTheRatio) {
  // A tiny file followed by megabytes of zeros after the end of the tar
  // stream: the files are small, but the reader must not inflate it all.
  std::string tar;
  {
    TarWriter w;
    w.add_file("src/a.txt", "a");
    tar = w.finish();
  }
  tar.append(8u << 20, '\0');
  auto gz = gzip_compress(tar);
  ASSERT_TRUE(gz);
  EXPECT_EQ(outcome(ValidateSubmissionArchive(*gz, DefaultArchiveLimits(), "")), "expansion_ratio");

  // The cap holds however much a caller asks for at once.
  auto reader = GzipReader::open(*gz, 1000);
  ASSERT_TRUE(reader);
  std::string buf(1 << 20, '\0');
  auto got = (*reader)->read(buf.data(), buf.size());
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), ErrGzipInflateLimit));
  EXPECT_LE((*reader)->inflated(), 1001u);

  // Under a wide ratio the same archive is fine: the zeros are discarded.
  ArchiveLimits wide = DefaultArchiveLimits();
  wide.max_expansion_ratio = 10000;
  EXPECT_EQ(outcome(ValidateSubmissionArchive(*gz, wide, "")), "ok");
}

TEST(ChallengeArchive, GnuTarBundlePassesAndSparseFilesAreRefused) {
  if (!have("tar") || !have("gzip")) BRELVOX_SKIP_WITHOUT_TOOL("GNU tar or gzip is not installed");
  const fs::path dir = test::test_dir_path(fs::temp_directory_path(), "brelvox-gnutar");
  const std::vector<ArchiveFile> task = {{"task/README.md", "# Sum\n"},
                                         {"task/" + std::string(130, 'n') + ".txt", "long name"},
                                         {"task/data/\xC3\xBC" "ber.txt", "non-ASCII"}};
  for (const auto& f : task) write_file(dir / f.name, f.data);
  write_file(dir / "challenge.json", manifest_for(task));
  auto tar = run({"tar", "--format=pax", "--sort=name", "--mtime=@0", "--owner=0", "--group=0", "-cf", "-",
                  "challenge.json", "task"},
                 dir.string());
  ASSERT_EQ(tar.exit_code, 0) << tar.err;
  auto gz = run({"gzip", "-n", "-9"}, "", tar.out);
  ASSERT_EQ(gz.exit_code, 0) << gz.err;
  auto ok = ValidateChallengeBundle(gz.out, DefaultArchiveLimits(), sha256_hex(gz.out));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->files.size(), 3u);

  // A file made only of holes, archived as sparse in both GNU and pax forms.
  {
    std::ofstream(dir / "task" / "sparse");
    fs::resize_file(dir / "task" / "sparse", 1 << 20);
  }
  for (const char* format : {"--format=gnu", "--format=pax"}) {
    auto sparse = run({"tar", format, "--sparse", "-cf", "-", "task/sparse"}, dir.string());
    ASSERT_EQ(sparse.exit_code, 0) << sparse.err;
    auto sgz = run({"gzip", "-n", "-9"}, "", sparse.out);
    EXPECT_EQ(outcome(ValidateChallengeBundle(sgz.out, DefaultArchiveLimits(), "")), "entry_type") << format;
  }
  fs::remove_all(dir);
}

TEST(ChallengeArchive, PeersReadOurSubmission) {
  if (!have("tar") || !have("gzip")) BRELVOX_SKIP_WITHOUT_TOOL("GNU tar or gzip is not installed");
  const fs::path dir = test::test_dir_path(fs::temp_directory_path(), "brelvox-ourtar");
  const std::string long_name = std::string(60, 'd') + "/" + std::string(60, 'f') + ".go";
  const std::vector<ArchiveFile> files = {
      {"notes.txt", "n"}, {"a/b.txt", "b"}, {long_name, "long"}, {"\xC3\xBC" "ber.txt", "u"}};
  auto built = BuildSubmissionArchive(files);
  ASSERT_TRUE(built);
  write_file(dir / "sub.tar.gz", built->bytes);

  EXPECT_EQ(run({"gzip", "-t", (dir / "sub.tar.gz").string()}).exit_code, 0);
  auto list = run({"tar", "--utc", "--quoting-style=literal", "-tvzf", (dir / "sub.tar.gz").string()});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  std::vector<std::string> lines;
  for (std::size_t p = 0, nl; (nl = list.out.find('\n', p)) != std::string::npos; p = nl + 1) {
    lines.push_back(list.out.substr(p, nl - p));
  }
  ASSERT_EQ(lines.size(), 4u) << list.out;
  const std::vector<std::string> order = {"src/a/b.txt", "src/" + long_name, "src/notes.txt",
                                          "src/\xC3\xBC" "ber.txt"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("-rw-r--r-- 0/0 ")) << lines[i];
    EXPECT_NE(lines[i].find(" 1970-01-01 00:00 "), std::string::npos) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(" " + order[i])) << lines[i];
  }

  if (have("python3")) {
    // Pax headers only on the long and the non-ASCII names.
    auto py = run({"python3", "-c",
                   "import sys, tarfile\n"
                   "with tarfile.open(sys.argv[1]) as t:\n"
                   "  for m in t.getmembers():\n"
                   "    print(m.name, m.mode, m.uid, m.gid, m.mtime, m.uname == '' and m.gname == '',\n"
                   "          sorted(m.pax_headers))\n",
                   (dir / "sub.tar.gz").string()});
    ASSERT_EQ(py.exit_code, 0) << py.err;
    EXPECT_EQ(py.out,
              "src/a/b.txt 420 0 0 0 True []\n"
              "src/" + long_name + " 420 0 0 0 True ['path']\n"
              "src/notes.txt 420 0 0 0 True []\n"
              "src/\xC3\xBC" "ber.txt 420 0 0 0 True ['path']\n");
  }
  fs::remove_all(dir);
}

TEST(ChallengeArchive, SourceDirectoryMemberComesFirst) {
  auto bytes = writeDeterministicArchive({{"src/a", "x"}}, true);
  ASSERT_TRUE(bytes);
  auto gz = GzipReader::open(*bytes, 1 << 20);
  ASSERT_TRUE(gz);
  TarReader tar(**gz);
  TarHeader h;
  ASSERT_TRUE(tar.next(h).value_or(false));
  EXPECT_EQ(h.name, "src/");
  EXPECT_EQ(h.type, '5');
  ASSERT_TRUE(tar.next(h).value_or(false));
  EXPECT_EQ(h.name, "src/a");
  EXPECT_FALSE(tar.next(h).value_or(true));
  EXPECT_TRUE((*gz)->finish());
  EXPECT_EQ((*gz)->trailing_bytes(), 0u);
  // Nothing after the two end blocks: no record padding.
  EXPECT_EQ((*gz)->inflated(), 512u * 5);
}

}  // namespace
}  // namespace brelvox::challenge
