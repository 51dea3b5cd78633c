// The 23-field model record: both JSON forms, no coercion, and the writer that always writes all keys.
#include "db/model_catalogs/catalog_record.h"

#include <gtest/gtest.h>

namespace {

using common::Json;
using runtime_model_catalog::RuntimeModelCatalogRecord;

const std::string kMinimal =
    R"("provider":"codex","canonicalModelId":"gpt-5.4","cliModelId":"gpt-5.4","name":"GPT-5.4","checkedAt":1700000000000)";

Result<RuntimeModelCatalogRecord> read_text(const std::string& text) {
  auto parsed = common::parse_json_strict(text);
  if (!parsed) return fail(parsed.error());
  return json_read::read<RuntimeModelCatalogRecord>(*parsed);
}

TEST(CatalogRecord, MinimalObjectReadsWithDefaultsAndWritesEveryKey) {
  auto record = read_text("{" + kMinimal + "}");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->description, "");
  EXPECT_TRUE(record->supported_reasoning_efforts.empty() && record->input_modalities.empty());
  EXPECT_FALSE(record->hidden);
  EXPECT_FALSE(record->is_default || record->context_window || record->release_date);
  EXPECT_EQ(common::to_compact(runtime_model_catalog::to_json(*record)),
            R"({"provider":"codex","canonicalModelId":"gpt-5.4","cliModelId":"gpt-5.4","name":"GPT-5.4",)"
            R"("description":"","supportedReasoningEfforts":[],"defaultReasoningEffort":null,"inputModalities":[],)"
            R"("outputModalities":[],"hidden":false,"isDefault":null,"status":null,"isFree":null,"sourceVersion":null,)"
            R"("checkedAt":1700000000000,"upstreamProviderId":null,"providerName":null,"reasoning":null,)"
            R"("attachment":null,"toolCall":null,"contextWindow":null,"maxOutputTokens":null,"releaseDate":null})");
  // Written and read back, a full record is the same record.
  RuntimeModelCatalogRecord full = *record;
  full.supported_reasoning_efforts = {"low", "high"};
  full.is_default = true;
  full.context_window = 18446744073709551615u;
  full.checked_at = -1;
  full.release_date = "2026-01-01";
  EXPECT_EQ(json_read::read<RuntimeModelCatalogRecord>(Json::parse(runtime_model_catalog::to_json(full).dump())), full);
}

TEST(CatalogRecord, WhatTheReaderRefuses) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted; a prefix otherwise
  } cases[] = {
      {R"({"provider":"codex","canonicalModelId":"m","cli_model_id":"m","name":"M","checkedAt":1})",
       "missing field `cliModelId`"},
      {R"({"provider":"codex","canonicalModelId":"m","cliModelId":"m"})", "missing field `name`"},
      {"{" + kMinimal + R"(,"name":"again"})", "duplicate field `name`"},
      {R"({"provider":"codex","canonicalModelId":"m","cliModelId":"m","name":"M","checkedAt":1.7e12})", "invalid type"},
      {R"({"provider":"codex","canonicalModelId":"m","cliModelId":"m","name":"M","checkedAt":"1700000000000"})",
       "invalid type"},
      {R"({"provider":"codex","canonicalModelId":"m","cliModelId":"m","name":"M","checkedAt":-1})", ""},
      {"{" + kMinimal + R"(,"contextWindow":-1})", "invalid value"},
      {"{" + kMinimal + R"(,"contextWindow":null,"isDefault":null})", ""},
      {"{" + kMinimal + R"(,"hidden":null})", "invalid type"},
      {"{" + kMinimal + R"(,"description":null})", "invalid type"},
      {"{" + kMinimal + R"(,"hidden":"false"})", "invalid type"},
      {"{" + kMinimal + R"(,"inputModalities":["text",1]})", "invalid type"},
      {"{" + kMinimal + R"(,"extra":{"a":[1]},"more":[null],"n":3,"z":null})", ""},
      {R"(["codex","m","m","M","",[],null,[],[],false,null,null,null,null,5])", ""},
      {R"(["codex","m","m","M","",[],null,[],[],false,null,null,null,null])",
       "invalid length 14, expected struct RuntimeModelCatalogRecord with 23 elements"},
      {R"(["codex","m","m","M","",[],null,[],[],false])",
       "invalid length 14, expected struct RuntimeModelCatalogRecord with 23 elements"},
      {R"(["codex","m"])", "invalid length 2, expected struct RuntimeModelCatalogRecord with 23 elements"},
      {R"(["codex","m","m","M","",[],null,[],[],false,null,null,null,null,5,null,null,null,null,null,null,null,null,null])",
       "invalid length 24, expected fewer elements in array"},
      {R"("gpt-5.4")", "invalid type: string \"gpt-5.4\", expected struct RuntimeModelCatalogRecord"},
  };
  for (const auto& c : cases) {
    auto got = read_text(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.text << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_TRUE(got.error().starts_with(c.error)) << c.text << "\n  got: " << got.error();
    }
  }
  auto list = json_read::read<std::vector<RuntimeModelCatalogRecord>>(Json::parse(
      "[{" + kMinimal + R"(},{"canonicalModelId":"m","cliModelId":"m","name":"M","checkedAt":1},{)" + kMinimal + "}]"));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "missing field `provider`");
}

}  // namespace
