#include "sketchfab/token.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qm::sketchfab {
namespace {

enum class Stored { Absent, Blob, ReadFails };

struct TokenCase {
  const char* name;
  std::optional<std::string> variable;
  Stored stored;
  std::string blob;
  // The token resolution gives, or the error text when `resolves` is false.
  bool resolves;
  std::string token_or_error;
  const char* status_json;
};

TokenSources sources_for(const TokenCase& c) {
  platform::EnvLookup env = [variable = c.variable](const std::string& name) -> std::optional<std::string> {
    if (name == kTokenVariable) return variable;
    return std::nullopt;
  };
  StoredCredentialReader stored = [c]() -> StoredCredentialRead {
    switch (c.stored) {
      case Stored::Absent:
        return std::optional<std::string>();
      case Stored::Blob:
        return std::optional<std::string>(c.blob);
      case Stored::ReadFails:
        break;
    }
    return Unexpected(std::string("credential folder is not a folder"));
  };
  return {env, stored};
}

const std::string kNotConfigured(kTokenNotConfigured);

class TokenResolution : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenResolution, ResolvesAndReportsTheSameSource) {
  const TokenCase& c = GetParam();
  const TokenSources sources = sources_for(c);

  const auto token = resolve_sketchfab_token(sources);
  if (c.resolves) {
    ASSERT_TRUE(token.has_value()) << token.error().message;
    EXPECT_EQ(token->view(), c.token_or_error);
  } else {
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().message, c.token_or_error);
  }
  EXPECT_EQ(sketchfab_auth_status(sources).to_json(), c.status_json);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, TokenResolution,
    ::testing::Values(
        TokenCase{"variable kept whole with its spaces", "  tok en  ", Stored::Blob, "stored", true,
                  "  tok en  ", R"({"configured":true,"source":"environment"})"},
        TokenCase{"blank variable falls back to the stored token", " \t ", Stored::Blob, "stored", true,
                  "stored", R"({"configured":true,"source":"credential-store"})"},
        TokenCase{"empty variable and nothing stored is not configured", "", Stored::Absent, "", false,
                  kNotConfigured, R"({"configured":false,"source":"none"})"},
        TokenCase{"variable that is not UTF-8 counts as unset", "\xff\xfe", Stored::Blob, "stored", true,
                  "stored", R"({"configured":true,"source":"credential-store"})"},
        TokenCase{"stored token kept whole with its line feed", std::nullopt, Stored::Blob, "tok\n", true,
                  "tok\n", R"({"configured":true,"source":"credential-store"})"},
        TokenCase{"blank stored token counts as absent", std::nullopt, Stored::Blob, " \t\n", false,
                  kNotConfigured, R"({"configured":false,"source":"none"})"},
        TokenCase{"stored token that is not UTF-8 fails with the decoder's text", std::nullopt, Stored::Blob,
                  "\xc3\x28", false, "invalid utf-8 sequence of 1 bytes from index 0",
                  R"({"configured":false,"source":"none"})"},
        TokenCase{"a failed credential read counts as absent", std::nullopt, Stored::ReadFails, "", false,
                  kNotConfigured, R"({"configured":false,"source":"none"})"},
        TokenCase{"nothing anywhere", std::nullopt, Stored::Absent, "", false, kNotConfigured,
                  R"({"configured":false,"source":"none"})"},
        TokenCase{"a failed read behind a blank variable", "", Stored::ReadFails, "", false, kNotConfigured,
                  R"({"configured":false,"source":"none"})"}),
    [](const ::testing::TestParamInfo<TokenCase>& info) { return "case" + std::to_string(info.index); });

TEST(Utf8DecodingError, NamesTheFirstFaultAsTheDecoderDoes) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"plain \xc3\xa9 text", std::nullopt},
      {"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"},
      {"a\xe2\x28\xa1", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xe2\x82\x28", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xf0\x9f\x98\x28", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ok\xf5", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(utf8_decoding_error(bytes), expected) << bytes;
}

TEST(SecretTextTest, TakingTheTextZeroesWhatItLeavesBehind) {
  std::string source = "a token longer than the short-string buffer";
  const char* old_bytes = source.data();
  const std::size_t length = source.size();
  const SecretText secret = SecretText::take(source);
  EXPECT_EQ(secret.view(), "a token longer than the short-string buffer");
  EXPECT_TRUE(source.empty());
  // The source's buffer is still its own (nothing was moved out of it), and holds zeros now.
  EXPECT_EQ(source.data(), old_bytes);
  EXPECT_EQ(std::string(old_bytes, length), std::string(length, '\0'));
}

TEST(BytesAsStr, GivesEmptyTextForBytesThatAreNotUtf8) {
  EXPECT_EQ(bytes_as_str_or_empty("tok\xc3\xa9"), "tok\xc3\xa9");
  EXPECT_EQ(bytes_as_str_or_empty("tok\xff"), "");
}

}  // namespace
}  // namespace qm::sketchfab
