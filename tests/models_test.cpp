/*
 * Pins down the model catalogue and the check for whether a model is already on disk. The
 * catalogue tests compare rows with literal expected values and with rules that hold across rows,
 * looking rows up by id through find_model. The download tests build small file trees in temporary
 * folders and ask is_downloaded about them. The two halves meet in the id and local name: the id
 * picks the row, and the local name says what to look for in the models folder. A changed row
 * therefore tends to need changes in several tests here.
 */
#include "models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>

#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using models::ModelKind;

TEST(ModelCatalogue, RowsAreInPresentationOrderWithTheirKinds) {
    const std::vector<std::pair<std::string, ModelKind>> expected = {
        {"moonshine-tiny-en", ModelKind::Moonshine},
        {"moonshine-base-en", ModelKind::Moonshine},
        {"moonshine-streaming-tiny-en", ModelKind::Moonshine},
        {"moonshine-streaming-small-en", ModelKind::Moonshine},
        {"moonshine-streaming-medium-en", ModelKind::Moonshine},
        {"parakeet-tdt-0.6b-v3", ModelKind::NemoTransducer},
        {"parakeet-rnnt-1.1b", ModelKind::NemoTransducer},
        {"nemotron-asr-0.6b", ModelKind::NemoTransducer},
        {"qwen3-asr-0.6B", ModelKind::Qwen3Asr},
        {"qwen3-asr-1.7B", ModelKind::Qwen3Asr},
        {"ggml-tiny.bin", ModelKind::Whisper},
        {"ggml-base.bin", ModelKind::Whisper},
        {"ggml-small.bin", ModelKind::Whisper},
        {"whisper-large-v3-turbo", ModelKind::Whisper},
        {"ggml-medium.bin", ModelKind::Whisper},
        {"ggml-large-v3-turbo.bin", ModelKind::Whisper},
        {"ggml-large-v3.bin", ModelKind::Whisper},
    };
    const auto& rows = models::catalogue();
    // This must stop the test on a mismatch, because the loop indexes expected with positions
    // taken from rows and a longer catalogue would read past its end.
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].id, expected[i].first) << "row " << i + 1;
        EXPECT_EQ(rows[i].kind, expected[i].second) << rows[i].id;
    }
}

TEST(ModelCatalogue, RowsAreConsistent) {
    std::set<std::string> ids, local_names;
    for (const auto& row : models::catalogue()) {
        SCOPED_TRACE(row.id);
        // insert reports false in its second member when the value was already present, so a
        // repeated id fails at its second row. Local names get their own set, since two rows
        // sharing one would look for the same place on disk.
        EXPECT_TRUE(ids.insert(row.id).second) << "duplicate id";
        EXPECT_TRUE(local_names.insert(row.local_name).second) << "duplicate local name";
        EXPECT_FALSE(row.label.empty());
        EXPECT_FALSE(row.size_label.empty());
        EXPECT_GT(row.ram_mb, 0u);
        // Equality is allowed: the tiny Moonshine row has 103 and 150, while the Whisper Turbo row
        // has 1600 for both.
        EXPECT_GE(row.peak_ram_mb, row.ram_mb);

        // Whisper models take every language; the others list theirs, English among them.
        if (row.kind == ModelKind::Whisper) {
            EXPECT_TRUE(row.language_codes.empty());
            EXPECT_EQ(row.languages_label, "99 languages");
        } else {
            EXPECT_NE(std::find(row.language_codes.begin(), row.language_codes.end(), "en"),
                      row.language_codes.end());
        }

        // Release archives unpack into a folder of the archive's base name.
        const std::string release = "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/";
        if (row.source.starts_with(release))
            EXPECT_EQ(row.source, release + row.local_name + ".tar.bz2");
        else if (row.source.starts_with("https://"))
            EXPECT_TRUE(row.source.ends_with("/" + row.local_name));
        else
            EXPECT_TRUE(row.source.starts_with("hf:") || row.source.starts_with("moonshine-voice:")) << row.source;

        // A digest is optional, but one that is present must be 64 lowercase hex digits, the text
        // form of 32 bytes. Uppercase is refused, which keeps plain string comparison of digests
        // meaningful.
        if (row.sha256) {
            EXPECT_EQ(row.sha256->size(), 64u);
            EXPECT_TRUE(std::all_of(row.sha256->begin(), row.sha256->end(),
                                    [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }));
        }
    }
}

TEST(ModelCatalogue, LanguageListsPerFamily) {
    const auto* moonshine = models::find_model("moonshine-streaming-small-en");
    const auto* parakeet = models::find_model("nemotron-asr-0.6b");
    const auto* qwen = models::find_model("qwen3-asr-1.7B");
    // Stops here if a lookup fails, since the pointers are dereferenced below.
    ASSERT_TRUE(moonshine && parakeet && qwen);

    EXPECT_EQ(moonshine->language_codes, std::vector<std::string>{"en"});
    // The count agrees with the label: English plus 24 others makes 25. Checking the last code as
    // well catches a reordered list.
    EXPECT_EQ(parakeet->language_codes.size(), 25u);
    EXPECT_EQ(parakeet->language_codes.back(), "lt");
    EXPECT_EQ(parakeet->languages_label, "English + 24 European");
    EXPECT_EQ(qwen->language_codes.size(), 30u);
    EXPECT_EQ(qwen->language_codes.front(), "zh");
    // Codes may have three letters, so code that handles them cannot assume two.
    EXPECT_NE(std::find(qwen->language_codes.begin(), qwen->language_codes.end(), "yue"), qwen->language_codes.end());
    EXPECT_NE(std::find(qwen->language_codes.begin(), qwen->language_codes.end(), "fil"), qwen->language_codes.end());
}

TEST(ModelCatalogue, SelectedRowsCarryTheirDetails) {
    const auto* tiny = models::find_model("moonshine-tiny-en");
    ASSERT_NE(tiny, nullptr);
    EXPECT_EQ(tiny->label, "Moonshine Tiny");
    EXPECT_EQ(tiny->size_label, "103 MB");
    EXPECT_EQ(tiny->local_name, "sherpa-onnx-moonshine-tiny-en-int8");
    EXPECT_EQ(tiny->ram_mb, 103u);
    EXPECT_EQ(tiny->peak_ram_mb, 150u);

    const auto* qwen = models::find_model("qwen3-asr-1.7B");
    ASSERT_NE(qwen, nullptr);
    EXPECT_EQ(qwen->source, "hf:csukuangfj/sherpa-onnx-qwen3-asr-1.7B-int8");
    EXPECT_EQ(qwen->local_name, "sherpa-onnx-qwen3-asr-1.7B-int8");
    EXPECT_EQ(qwen->ram_mb, 2292u);

    // This id and "whisper-large-v3-turbo" are separate rows, so the full file name is needed to
    // reach this one.
    const auto* turbo = models::find_model("ggml-large-v3-turbo.bin");
    ASSERT_NE(turbo, nullptr);
    EXPECT_EQ(turbo->label, "Whisper Turbo");
    EXPECT_EQ(turbo->source, "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin");
    EXPECT_EQ(turbo->ram_mb, 1600u);
    EXPECT_EQ(turbo->peak_ram_mb, 1600u);

    const auto* streaming = models::find_model("moonshine-streaming-medium-en");
    ASSERT_NE(streaming, nullptr);
    // The name after the prefix differs from the local name, so neither can be derived from the
    // other.
    EXPECT_EQ(streaming->source, "moonshine-voice:medium-streaming");
    EXPECT_EQ(streaming->local_name, "moonshine-streaming-medium-en");
}

TEST(ModelCatalogue, FindModelMatchesExactly) {
    const auto* row = models::find_model("moonshine-tiny-en");
    ASSERT_NE(row, nullptr);
    // Compares addresses, not contents: find_model must return a pointer into the catalogue's own
    // storage, and catalogue() must hand out that same storage on each call.
    EXPECT_EQ(row, &models::catalogue().front());
    // Near misses by letter case, a lowercase "b", a trailing space, an empty id and a missing
    // ".bin" each give null; nothing is trimmed or folded.
    for (const char* id : {"MOONSHINE-TINY-EN", "qwen3-asr-0.6b", "moonshine-tiny-en ", "", "ggml-tiny"})
        EXPECT_EQ(models::find_model(id), nullptr) << id;
}

TEST(ModelCatalogue, FamilyNames) {
    EXPECT_STREQ(models::family_name(ModelKind::Whisper), "whisper");
    // The family name is coarser than the model name: the nemotron row is of this kind too, so it
    // also reports "parakeet".
    EXPECT_STREQ(models::family_name(ModelKind::NemoTransducer), "parakeet");
    EXPECT_STREQ(models::family_name(ModelKind::Qwen3Asr), "qwen3");
    EXPECT_STREQ(models::family_name(ModelKind::Moonshine), "moonshine");
}

// GoogleTest constructs a new fixture object for each test, so every test starts with its own
// TempDir.
class ModelDownloadedTest : public ::testing::Test {
protected:
    // Creates the parent folders first, because ofstream does not create them. The stream is a
    // temporary that closes at the end of its statement, so the file is complete before any check
    // runs.
    void touch(const fs::path& relative) {
        fs::create_directories((dir.path() / relative).parent_path());
        std::ofstream(dir.path() / relative) << "x";
    }
    bool downloaded(const std::string& id) { return models::is_downloaded(id, dir.path()); }

    testsupport::TempDir dir;
};

TEST_F(ModelDownloadedTest, NothingIsDownloadedInAnEmptyFolder) {
    for (const auto& row : models::catalogue()) EXPECT_FALSE(downloaded(row.id)) << row.id;
}

TEST_F(ModelDownloadedTest, EachKindLooksForItsOwnMarkerFile) {
    struct Case {
        std::string id;
        fs::path present;
        bool expected;
    };
    // The marker differs by one letter between kinds: Moonshine needs encode.int8.onnx, the
    // transducers and Qwen3 need encoder.int8.onnx. The false rows place the other kind's marker,
    // or the right marker in the wrong folder, to show that neither is accepted.
    const std::vector<Case> cases = {
        {"moonshine-tiny-en", "sherpa-onnx-moonshine-tiny-en-int8/encode.int8.onnx", true},
        {"moonshine-tiny-en", "sherpa-onnx-moonshine-tiny-en-int8/encoder.int8.onnx", false},
        {"moonshine-streaming-small-en", "moonshine-streaming-small-en/encode.int8.onnx", true},
        {"parakeet-tdt-0.6b-v3", "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/encoder.int8.onnx", true},
        {"parakeet-tdt-0.6b-v3", "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/encode.int8.onnx", false},
        {"parakeet-rnnt-1.1b", "parakeet-rnnt-1.1b/encoder.int8.onnx", true},
        {"nemotron-asr-0.6b", "nemotron-asr-0.6b/encoder.int8.onnx", true},
        {"qwen3-asr-0.6B", "sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25/encoder.int8.onnx", true},
        {"qwen3-asr-1.7B", "qwen3-asr-1.7B/encoder.int8.onnx", false},  // the id is not the folder
        {"ggml-small.bin", "ggml-small.bin", true},
        {"ggml-small.bin", "ggml-small.bin.part", false},
        {"whisper-large-v3-turbo", "whisper-large-v3-turbo/config.json", true},
        {"ggml-custom-finetune.bin", "ggml-custom-finetune.bin", true},  // not in the catalogue
        {"ggml-custom-finetune.bin", "ggml-other.bin", false},
    };
    for (const auto& c : cases) {
        // Each case needs its own folder. In a shared one, the encode.int8.onnx left by the first
        // case would make the second, which expects false, come out true.
        testsupport::TempDir fresh;
        fs::create_directories((fresh.path() / c.present).parent_path());
        std::ofstream(fresh.path() / c.present) << "x";
        EXPECT_EQ(models::is_downloaded(c.id, fresh.path()), c.expected) << c.id << " with " << c.present;
    }
}

// For these kinds the folder alone proves nothing; the marker file inside decides.
TEST_F(ModelDownloadedTest, AnEmptySherpaFolderIsNotEnough) {
    fs::create_directories(dir.path() / "sherpa-onnx-moonshine-base-en-int8");
    fs::create_directories(dir.path() / "parakeet-rnnt-1.1b");
    EXPECT_FALSE(downloaded("moonshine-base-en"));
    EXPECT_FALSE(downloaded("parakeet-rnnt-1.1b"));
}

// For a Whisper row the check is only that the path exists, not that it is a regular file, unlike
// the marker rule above.
TEST_F(ModelDownloadedTest, AFolderStandsInForAWhisperFile) {
    fs::create_directories(dir.path() / "ggml-base.bin");
    EXPECT_TRUE(downloaded("ggml-base.bin"));
}

TEST_F(ModelDownloadedTest, PathsThatCannotBeExaminedCountAsMissing) {
    // A self-referencing link cannot be resolved; a name longer than any file
    // system allows cannot be looked up. Neither may throw.
    fs::create_symlink("loop", dir.path() / "loop");
    touch("ggml-tiny.bin");
    // An id outside the catalogue is used as the name to look for, which is how "loop" reaches the
    // link. Nesting the two macros checks both the result and the absence of an exception.
    EXPECT_NO_THROW(EXPECT_FALSE(downloaded("loop")));
    EXPECT_NO_THROW(EXPECT_FALSE(downloaded(std::string(300, 'a'))));
    // Here the id is valid and the models folder itself is the unresolvable link.
    EXPECT_NO_THROW(EXPECT_FALSE(models::is_downloaded("ggml-tiny.bin", dir.path() / "loop")));
    // The control case: the same id is found through the real folder, so the false result above
    // comes from the link and not from a missing file.
    EXPECT_TRUE(downloaded("ggml-tiny.bin"));
}

}  // namespace

TEST(ModelCatalogue, WhisperFilesArePinnedToTheirPublishedDigests) {
    const std::pair<const char*, const char*> pinned[] = {
        {"ggml-tiny.bin", "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21"},
        {"ggml-base.bin", "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe"},
        {"ggml-small.bin", "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b"},
        {"ggml-medium.bin", "6c14d5adee5f86394037b4e4e8b59f1673b6cee10e3cf0b11bbdbee79c156208"},
        {"ggml-large-v3-turbo.bin", "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69"},
        {"ggml-large-v3.bin", "64d182b440b98d5203c4f9bd541544d84c605196c4f7b845dfa11fb23594d1e2"},
    };
    for (const auto& [id, digest] : pinned) {
        const auto* row = models::find_model(id);
        ASSERT_NE(row, nullptr) << id;
        // Comparing optionals makes a row without a digest fail the test instead of being
        // dereferenced.
        EXPECT_EQ(row->sha256, std::optional<std::string>(digest)) << id;
    }
    // Every other row is fetched from a source that carries no pinned digest.
    size_t with_digest = 0;
    // has_value adds 0 or 1 per row, so the sum must equal the six pinned entries. Giving another
    // row a digest fails here until it is added to the list above.
    for (const auto& row : models::catalogue()) with_digest += row.sha256.has_value();
    EXPECT_EQ(with_digest, std::size(pinned));
}
