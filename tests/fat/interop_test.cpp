// Interoperability with independent tools: volumes made by mkfs.fat and
// filled by mtools are read exactly through the layer; what the layer writes
// passes fsck.fat and reads back the same through mtools.
#include <gtest/gtest.h>

#include <fstream>

#include "mem_disk.h"
#include "test_util.h"

namespace {

// Arguments handed to make_mkfs_image; spc is sectors per cluster, so spc * 512 is the cluster
// size in bytes that host_tree and the tests size files by.
struct Geometry {
  int fat_bits;
  int spc;
  int size_mib;
  bool partitioned;
};

// Builds the gtest parameter name, for example {16, 8, 64, false} becomes "FAT16_spc8_64MiB_bare",
// which is unique for each row of kGeometries.
std::string geometry_name(const testing::TestParamInfo<Geometry>& info) {
  const Geometry& g = info.param;
  return "FAT" + std::to_string(g.fat_bits) + "_spc" + std::to_string(g.spc) + "_" + std::to_string(g.size_mib) +
         "MiB" + (g.partitioned ? "_mbr" : "_bare");
}

// Each FAT width appears twice, once bare and once behind a partition table, with different
// cluster sizes.
const Geometry kGeometries[] = {
    {12, 1, 2, false}, {12, 4, 8, true},   {16, 1, 16, true},
    {16, 8, 64, false}, {32, 1, 40, false}, {32, 2, 72, true},
};

// Host tree copied in with mcopy: names long, short, upper/lower case,
// Chinese, with dots and spaces; sizes around sector and cluster edges; a
// directory with enough long names to need several clusters.
std::map<std::string, std::string> host_tree(const std::string& root, int cluster_bytes) {
  // Sizes 511, 512 and 513 sit around one sector; cluster_bytes * 3 + 7 spills 7 bytes into a
  // fourth cluster and cluster_bytes * 2 fills exactly two.
  std::map<std::string, std::string> files = {
      {"short.txt", "lower-case 8.3 name\n"},
      {"UPPER.TXT", "upper-case 8.3 name\n"},
      {"Mixed Case Name With Spaces.data", random_bytes(513, 1)},
      {"a.very.long.name.with.many.dots.tar.gz", random_bytes(512, 2)},
      {"中文文件.txt", "中文内容\n"},
      {"长文件名测试文档内容说明书第二版.doc", random_bytes(static_cast<size_t>(cluster_bytes) * 3 + 7, 3)},
      {"empty", ""},
      {std::string(200, 'x') + ".bin", random_bytes(511, 4)},
      {"目录 One/nested/deep file.bin", random_bytes(100000, 5)},
      {"目录 One/nested/子目录/文件.txt", "深层\n"},
      {"目录 One/exact_cluster.bin", random_bytes(static_cast<size_t>(cluster_bytes) * 2, 6)},
  };
  // Contents "n0" to "n39" keep the forty files distinguishable from one another.
  for (int i = 0; i < 40; i++) {
    // Built by appending: GCC 12 reports a false -Wrestrict overlap inside
    // libstdc++ for `"literal" + std::string` at -O2 and above.
    std::string name = "many/a rather long file name number ", data = "n";
    name.append(std::to_string(i)).append(".txt");
    files[name] = data.append(std::to_string(i));
  }
  // Paths are root + "/" + rel, so rfind('/') always finds the parent; mkdir -p tolerates the same
  // directory being created for several files.
  for (const auto& [rel, data] : files) {
    std::string path = root + "/" + rel;
    run("mkdir -p " + shell_quote(path.substr(0, path.rfind('/'))));
    // The temporary stream is flushed and closed at the end of the statement, before walk_host
    // reads the tree.
    std::ofstream(path, std::ios::binary) << data;
  }
  // The expected map is read back from the host tree, so it holds exactly what mcopy is given.
  return walk_host(root);
}

class MkfsFatImages : public testing::TestWithParam<Geometry> {};

TEST_P(MkfsFatImages, FilesCopiedByMtoolsReadBackExactly) {
  const Geometry g = GetParam();
  TempDir tmp;
  std::string img = tmp.file("vol.img");
  // off is the volume's byte offset within the image, and every mtools call gets it so that mtools
  // addresses the FAT volume.
  uint64_t off = make_mkfs_image(img, g.fat_bits, g.spc, g.size_mib, g.partitioned);
  auto expected = host_tree(tmp.file("src"), g.spc * 512);
  int st;
  std::string out = mtools("mcopy", img, off, "-s -Q " + shell_quote(tmp.file("src")) + "/* ::/", &st);
  ASSERT_EQ(st, 0) << out;

  // mount_volume reads from g_disk, so the image that mtools changed is loaded first.
  g_disk.load_file(img);
  ASSERT_EQ(mount_volume(), FR_OK);
  FRESULT r;
  auto seen = walk("/", &r);
  ASSERT_EQ(r, FR_OK);
  // Equal sizes together with every expected path being found means there is nothing extra and
  // nothing missing.
  EXPECT_EQ(seen.size(), expected.size());
  for (const auto& [path, data] : expected) {
    auto it = seen.find(path);
    ASSERT_NE(it, seen.end()) << "missing " << path;
    // EXPECT_TRUE on == keeps large binary contents out of the failure message.
    EXPECT_TRUE(it->second == data) << "content differs: " << path;
  }
  // Lookups by long name ignore case; by the alias, too.
  EXPECT_TRUE(read_file(to_cp936("/目录 ONE/NESTED/Deep File.BIN")).has_value());
  // Differs from "short.txt" only in case.
  EXPECT_EQ(read_file("/Short.TXT").value_or(""), "lower-case 8.3 name\n");
  FILINFO fi;
  // fi.altname is the short alias the layer reports; opening by it must give the same bytes as the
  // long name.
  ASSERT_EQ(f_stat("/Mixed Case Name With Spaces.data", &fi), FR_OK);
  EXPECT_EQ(read_file(std::string("/") + fi.altname).value_or(""), expected["Mixed Case Name With Spaces.data"]);
}

TEST_P(MkfsFatImages, ChangesMadeByTheLayerPassFsckAndReadBackThroughMtools) {
  const Geometry g = GetParam();
  TempDir tmp;
  std::string img = tmp.file("vol.img");
  uint64_t off = make_mkfs_image(img, g.fat_bits, g.spc, g.size_mib, g.partitioned);
  g_disk.load_file(img);
  ASSERT_EQ(mount_volume(), FR_OK);

  // Directories are recorded as "<dir>", the same marker the comparison with walk_host's map
  // expects.
  std::map<std::string, std::string> want;  // UTF-8 path -> content or <dir>
  // A failing ASSERT inside these lambdas only returns from the lambda, so the test goes on after
  // it.
  auto put = [&](const std::string& utf8, const std::string& data) {
    ASSERT_EQ(write_file("/" + to_cp936(utf8), data), FR_OK) << utf8;
    want[utf8] = data;
  };
  auto mkdir = [&](const std::string& utf8) {
    ASSERT_EQ(f_mkdir(("/" + to_cp936(utf8)).c_str()), FR_OK) << utf8;
    want[utf8] = "<dir>";
  };
  const int csz = g.spc * 512;
  mkdir("docs");
  mkdir("docs/报告 2020");
  mkdir("old");
  put("readme.txt", "hello\n");
  // csz * 5 + 100 bytes spans six clusters.
  put("docs/报告 2020/第一季度总结报告.txt", random_bytes(csz * 5 + 100, 10));
  put("docs/Long File Name With Spaces.bin", random_bytes(70000, 11));
  put("old/to be deleted.tmp", random_bytes(3000, 12));
  put("old/keep.txt", "keep");
  // Thirty long names grow the docs directory across several slots and clusters.
  for (int i = 0; i < 30; i++) put("docs/entry with a long name " + std::to_string(i), std::to_string(i));

  // Rename within a directory, across directories, and move a directory.
  ASSERT_EQ(f_rename("/readme.txt", "/README.md"), FR_OK);
  // The old entry is copied before it is erased; erasing first would copy an empty string.
  want["README.md"] = want["readme.txt"];
  want.erase("readme.txt");
  ASSERT_EQ(f_rename("/old/keep.txt", ("/docs/" + to_cp936("保留.txt")).c_str()), FR_OK);
  want["docs/保留.txt"] = "keep";
  want.erase("old/keep.txt");
  // Moving a directory moves its children, so want renames the child entry too.
  ASSERT_EQ(f_rename(("/docs/" + to_cp936("报告 2020")).c_str(), "/reports"), FR_OK);
  want["reports"] = "<dir>";
  want["reports/第一季度总结报告.txt"] = want["docs/报告 2020/第一季度总结报告.txt"];
  want.erase("docs/报告 2020");
  want.erase("docs/报告 2020/第一季度总结报告.txt");

  // Delete a file, then the emptied directory.
  ASSERT_EQ(f_unlink("/old/to be deleted.tmp"), FR_OK);
  want.erase("old/to be deleted.tmp");
  // Only works because the directory has just been emptied, by moving keep.txt and deleting the
  // temp file.
  ASSERT_EQ(f_unlink("/old"), FR_OK);
  want.erase("old");

  // Truncate in the middle of a cluster, extend by seeking, append.
  {
    FIL f;
    ASSERT_EQ(f_open(&f, "/docs/Long File Name With Spaces.bin", FA_READ | FA_WRITE), FR_OK);
    // Cuts inside the second cluster, for example at 529 bytes with spc 1, so the rest of the
    // chain must be freed.
    ASSERT_EQ(f_lseek(&f, static_cast<FSIZE_t>(csz + 17)), FR_OK);
    ASSERT_EQ(f_truncate(&f), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    want["docs/Long File Name With Spaces.bin"].resize(static_cast<size_t>(csz + 17));
  }
  {
    FIL f;
    // FA_OPEN_APPEND puts the position at the end, so the write lands after "hello\n".
    ASSERT_EQ(f_open(&f, "/README.md", FA_OPEN_APPEND | FA_WRITE), FR_OK);
    UINT bw;
    ASSERT_EQ(f_write(&f, "more\n", 5, &bw), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    want["README.md"] += "more\n";
  }
  {
    // A position beyond the end of a writable file extends it; write there.
    FIL f;
    // sparse.bin is not kept in want; its size and tail are checked on their own after mcopy.
    ASSERT_EQ(f_open(&f, "/sparse.bin", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    ASSERT_EQ(f_lseek(&f, static_cast<FSIZE_t>(csz * 2 + 3)), FR_OK);
    // Seeking past the end of a writable file grows it at once, to csz * 2 + 3, before anything is
    // written.
    EXPECT_EQ(f_size(&f), static_cast<FSIZE_t>(csz * 2 + 3));
    UINT bw;
    ASSERT_EQ(f_write(&f, "END", 3, &bw), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
  }

  // fsck and mtools read the image file, not g_disk, so the memory contents are saved first.
  g_disk.save_file(img);
  std::string fsck_out;
  EXPECT_TRUE(fsck_clean(img, off, &fsck_out)) << fsck_out;

  // mtools sees the same names and bytes.
  int st;
  std::string out = mtools("mcopy", img, off, "-s -Q -n ::/ " + shell_quote(tmp.file("back")), &st);
  ASSERT_EQ(st, 0) << out;
  auto back = walk_host(tmp.file("back"));
  ASSERT_TRUE(back.count("sparse.bin"));
  // The 3-byte write at csz * 2 + 3 gives a final size of csz * 2 + 6.
  EXPECT_EQ(back["sparse.bin"].size(), static_cast<size_t>(csz * 2 + 6));
  EXPECT_EQ(back["sparse.bin"].substr(static_cast<size_t>(csz * 2 + 3)), "END");
  // Removed so that the rest can be compared one to one with want.
  back.erase("sparse.bin");
  EXPECT_EQ(back.size(), want.size());
  for (const auto& [path, data] : want) {
    auto it = back.find(path);
    ASSERT_NE(it, back.end()) << "mtools does not see " << path;
    EXPECT_TRUE(it->second == data) << "content differs: " << path;
  }
  // A second mtools command confirms the append independently of the mcopy tree.
  out = mtools("mtype", img, off, "::/README.md");
  EXPECT_EQ(out, "hello\nmore\n");
}

INSTANTIATE_TEST_SUITE_P(Geometries, MkfsFatImages, testing::ValuesIn(kGeometries), geometry_name);

// Volumes formatted by the layer itself.
struct Format {
  // fmt and au go into MKFS_PARM, where an au of 0 leaves the cluster size to f_mkfs; want_type is
  // the fs_type expected after mounting.
  BYTE fmt;
  DWORD au;
  int size_mib;
  BYTE want_type;
};

std::string format_name(const testing::TestParamInfo<Format>& info) {
  const Format& f = info.param;
  // Any type that is neither FAT12 nor FAT16 is named FAT32.
  std::string t = f.want_type == FS_FAT12 ? "FAT12" : f.want_type == FS_FAT16 ? "FAT16" : "FAT32";
  return t + "_au" + std::to_string(f.au) + "_" + std::to_string(f.size_mib) + "MiB" +
         ((f.fmt & FM_SFD) ? "_sfd" : "_mbr");
}

// The FM_ANY rows leave the type to f_mkfs: 100 MiB is expected to give FAT32, and 30 MiB without
// a partition table FAT16.
const Format kFormats[] = {
    {FM_FAT, 0, 2, FS_FAT12},           {FM_FAT | FM_SFD, 4096, 8, FS_FAT12},
    {FM_FAT, 0, 16, FS_FAT16},          {FM_FAT | FM_SFD, 2048, 64, FS_FAT16},
    {FM_FAT32, 0, 40, FS_FAT32},        {FM_FAT32 | FM_SFD, 1024, 80, FS_FAT32},
    {FM_ANY, 0, 100, FS_FAT32},         {FM_ANY | FM_SFD, 0, 30, FS_FAT16},
};

class LayerFormats : public testing::TestWithParam<Format> {};

TEST_P(LayerFormats, PassFsckAndAcceptMtoolsWrites) {
  const Format p = GetParam();
  TempDir tmp;
  // size_mib << 11 converts MiB to 512-byte sectors, so 8 MiB becomes 16384 sectors.
  g_disk.reset(static_cast<uint64_t>(p.size_mib) << 11);
  MKFS_PARM parm{};
  parm.fmt = p.fmt;
  parm.au_size = p.au;
  std::vector<BYTE> work(32768);
  ASSERT_EQ(f_mkfs("0:", &parm, work.data(), static_cast<UINT>(work.size())), FR_OK);

  uint8_t s0[512];
  g_disk.read_bytes(0, s0, 512);
  uint64_t off = 0;
  // Without FM_SFD the layer writes a partition table in sector 0.
  if (!(p.fmt & FM_SFD)) {
    // Partition table with a zero boot-code area; the volume at sector 63.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s0), 446), std::string(446, '\0'));
    // Reads the low 16 bits of the start LBA of the first partition entry at byte 446.
    EXPECT_EQ(s0[446 + 8] | s0[446 + 9] << 8, 63);
    off = 63 * 512;
  }
  uint8_t vbr[512];
  g_disk.read_bytes(off, vbr, 512);
  // Checks the volume boot sector's first three bytes and its 8-byte OEM name field at offset 3.
  EXPECT_EQ(vbr[0], 0xEB);
  EXPECT_EQ(vbr[1], 0xFE);
  EXPECT_EQ(vbr[2], 0x90);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(vbr) + 3, 8), "MSDOS5.0");

  ASSERT_EQ(mount_volume(), FR_OK);
  FATFS* fs;
  DWORD nfree;
  // Only the FATFS pointer is needed, for its fs_type.
  ASSERT_EQ(f_getfree("0:", &nfree, &fs), FR_OK);
  EXPECT_EQ(fs->fs_type, p.want_type);
  ASSERT_EQ(f_mkdir("/dir"), FR_OK);
  ASSERT_EQ(write_file("/dir/from the layer.txt", "layer"), FR_OK);

  std::string img = tmp.file("fmt.img");
  g_disk.save_file(img);
  std::string fsck_out;
  EXPECT_TRUE(fsck_clean(img, off, &fsck_out)) << fsck_out;

  std::ofstream(tmp.file("从工具写入的文件.txt")) << "from mtools";
  int st;
  std::string out = mtools("mcopy", img, off, shell_quote(tmp.file("从工具写入的文件.txt")) + " ::/dir/", &st);
  ASSERT_EQ(st, 0) << out;
  // mcopy changed the image file, so it is reloaded and remounted before the layer reads it.
  g_disk.load_file(img);
  ASSERT_EQ(mount_volume(), FR_OK);
  // value_or("?") turns a missing file into a readable mismatch.
  EXPECT_EQ(read_file("/dir/" + to_cp936("从工具写入的文件.txt")).value_or("?"), "from mtools");
  EXPECT_EQ(read_file("/dir/from the layer.txt").value_or("?"), "layer");
}

INSTANTIATE_TEST_SUITE_P(Formats, LayerFormats, testing::ValuesIn(kFormats), format_name);

// Entries marked read-only by another tool can be read but not changed.
TEST(ReadOnlyEntries, RefuseWritesAndDeletion) {
  TempDir tmp;
  std::string img = tmp.file("ro.img");
  // A bare volume, so every mtools call here uses offset 0.
  make_mkfs_image(img, 16, 1, 16, false);
  std::ofstream(tmp.file("locked file.txt")) << "locked";
  int st;
  std::string out = mtools("mcopy", img, 0, shell_quote(tmp.file("locked file.txt")) + " ::/", &st);
  ASSERT_EQ(st, 0) << out;
  // mattrib +r sets the read-only attribute on the entry.
  out = mtools("mattrib", img, 0, "+r '::/locked file.txt'", &st);
  ASSERT_EQ(st, 0) << out;
  g_disk.load_file(img);
  ASSERT_EQ(mount_volume(), FR_OK);
  EXPECT_EQ(read_file("/locked file.txt").value_or(""), "locked");
  FIL f;
  // Opening for writing, replacing with FA_CREATE_ALWAYS and deleting are all refused, while the
  // read above succeeds.
  EXPECT_EQ(f_open(&f, "/locked file.txt", FA_WRITE), FR_DENIED);
  EXPECT_EQ(f_open(&f, "/locked file.txt", FA_WRITE | FA_CREATE_ALWAYS), FR_DENIED);
  EXPECT_EQ(f_unlink("/locked file.txt"), FR_DENIED);
  FILINFO fi;
  ASSERT_EQ(f_stat("/locked file.txt", &fi), FR_OK);
  EXPECT_TRUE(fi.fattrib & AM_RDO);
  // Renaming keeps the attribute.
  ASSERT_EQ(f_rename("/locked file.txt", "/still locked.txt"), FR_OK);
  ASSERT_EQ(f_stat("/still locked.txt", &fi), FR_OK);
  EXPECT_TRUE(fi.fattrib & AM_RDO);
  // Unregisters the volume from drive "0:".
  f_mount(nullptr, "0:", 0);
}

// The secure-area volumes of the TF card are a partitioned FAT32 of this
// geometry; the layer's defaults must produce it.
TEST(LayerFormat, DefaultFat32GeometryOfTwoAndFourGiBCards) {
  // Expected boot-sector fields for each card size, which is given in 512-byte sectors.
  struct Case {
    uint64_t sectors;
    uint32_t total, spc, fat_sectors, first_data;
  } cases[] = {{4194304, 4194241, 32, 1024, 1119}, {8388608, 8388545, 64, 1025, 1120}};
  for (const auto& c : cases) {
    g_disk.reset(c.sectors);
    MKFS_PARM parm{};
    parm.fmt = FM_FAT32;
    ASSERT_EQ(f_mkfs("0:", &parm, nullptr, 0), FR_OK);
    uint8_t b[512];
    // FM_SFD is not set, so the volume and its boot sector start at sector 63.
    g_disk.read_bytes(63 * 512, b, 512);
    // Boot-sector fields are little-endian; u32 joins two u16 reads.
    auto u16 = [&](int o) { return static_cast<uint32_t>(b[o] | b[o + 1] << 8); };
    auto u32 = [&](int o) { return u16(o) | u16(o + 2) << 16; };
    // Offset 32 holds the 32-bit total sector count, 13 the sectors per cluster, and 36 the FAT32
    // sectors per FAT.
    EXPECT_EQ(u32(32), c.total);
    EXPECT_EQ(b[13], c.spc);
    EXPECT_EQ(u16(14), 32u);  // reserved sectors
    EXPECT_EQ(b[16], 1);      // one FAT
    EXPECT_EQ(u32(36), c.fat_sectors);
    // Partition start, plus the reserved sectors, plus one FAT: 63 + 32 + 1024 = 1119 and 63 + 32
    // + 1025 = 1120.
    EXPECT_EQ(63 + 32 + c.fat_sectors, c.first_data);
    // The 11-byte volume label field of a FAT32 boot sector.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b) + 71, 11), "NO NAME    ");
    uint8_t fsinfo[512];
    // Sector 64 is the volume's sector 1; only its first 8 bytes are compared.
    g_disk.read_bytes(64 * 512, fsinfo, 512);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(fsinfo), 8), std::string("RRaA\0\0\0\0", 8));
  }
}

}  // namespace
