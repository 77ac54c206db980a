#include "engine/SecretMasker.h"
#include "engine/ArgumentLogger.h"

#include "support/CapturingLogger.h"

#include <gtest/gtest.h>

namespace {

struct MaskCase
{
    const char* name;
    std::string input;
    std::string expected;
};

const std::string kKeyBody = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC";

class SecretMaskerTable : public ::testing::TestWithParam<MaskCase>
{
};

TEST_P(SecretMaskerTable, MasksSecretsAndKeepsTheRest)
{
    EXPECT_EQ(Utils::maskSecrets(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecretMaskerTable,
    ::testing::Values(
        MaskCase{"plain", R"({"id":"g1","port":5})", R"({"id":"g1","port":5})"},
        MaskCase{"password", R"({"password":"hunter2"})", R"({"password":"****"})"},
        MaskCase{"cryptoPasswordNested", R"({"a":{"b":[{"cryptoPassword" : "00FF"}]}})",
                 R"({"a":{"b":[{"cryptoPassword":"****"}]}})"},
        MaskCase{"keyAndCertificateKey", R"({"key":"k","certificateKey":"c","certificate":"pub"})",
                 R"({"key":"****","certificateKey":"****","certificate":"pub"})"},
        MaskCase{"privateKeyPem", R"({"privateKeyPem":"x","certificatePem":"y"})",
                 R"({"privateKeyPem":"****","certificatePem":"y"})"},
        MaskCase{"advertKey", R"({"sap":{"advertKey":"{0a}","enabled":true}})",
                 R"({"sap":{"advertKey":"****","enabled":true}})"},
        MaskCase{"keyNameAsValueIsNotAKey", R"({"name":"password","x":"secret"})",
                 R"({"name":"password","x":"secret"})"},
        MaskCase{"escapedQuoteInValue", R"({"password":"a\"b","id":"z"})", R"({"password":"****","id":"z"})"},
        MaskCase{"nonStringValueUntouched", R"({"key":5,"password":null})", R"({"key":5,"password":null})"},
        MaskCase{"keyCaseMatters", R"({"Password":"shown"})", R"({"Password":"shown"})"},
        MaskCase{"unterminatedValue", R"({"password":"abc)", R"({"password":"****)"},
        MaskCase{"brokenJson", R"(not json "key": "abc" trailing)", R"(not json "key": "****" trailing)"},
        MaskCase{"pemInJson",
                 "{\"certificate\":\"-----BEGIN PRIVATE KEY-----\\n" + kKeyBody + "\\n-----END PRIVATE KEY-----\\n\"}",
                 "{\"certificate\":\"-----BEGIN PRIVATE KEY-----****-----END PRIVATE KEY-----\\n\"}"},
        MaskCase{"rawRsaPem", "-----BEGIN RSA PRIVATE KEY-----\n" + kKeyBody + "\n-----END RSA PRIVATE KEY-----\n",
                 "-----BEGIN RSA PRIVATE KEY-----****-----END RSA PRIVATE KEY-----\n"},
        MaskCase{"certificatePemKept", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
                 "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"},
        MaskCase{"pemWithoutEnd", "x -----BEGIN EC PRIVATE KEY-----\n" + kKeyBody,
                 "x -----BEGIN EC PRIVATE KEY-----****"},
        MaskCase{"strayBeginBeforeKey",
                 "-----BEGIN -----BEGIN PRIVATE KEY-----" + kKeyBody + "-----END PRIVATE KEY-----",
                 "-----BEGIN -----BEGIN PRIVATE KEY-----****-----END PRIVATE KEY-----"},
        MaskCase{"otherLabelRunningIntoKey", "-----BEGIN X------BEGIN PRIVATE KEY-----" + kKeyBody + "-----END",
                 "-----BEGIN X------BEGIN PRIVATE KEY-----****-----END"},
        MaskCase{"certificateThenKey",
                 "-----BEGIN CERTIFICATE-----MIIB-----END CERTIFICATE-----BEGIN PRIVATE KEY-----" + kKeyBody +
                     "-----END PRIVATE KEY-----",
                 "-----BEGIN CERTIFICATE-----MIIB-----END CERTIFICATE-----BEGIN PRIVATE KEY-----****-----END PRIVATE "
                 "KEY-----"},
        MaskCase{"keyLabelWithoutDashesRunsIntoKey", "-----BEGIN PRIVATE KEY-----BEGIN PRIVATE KEY-----" + kKeyBody,
                 "-----BEGIN PRIVATE KEY-----****"},
        // Escapes: the readers decode them, so names and markers are compared decoded.
        MaskCase{"escapedKeyName", R"({"id":"g","cryptoPass\u0077ord":"00112233"})",
                 R"({"id":"g","cryptoPassword":"****"})"},
        MaskCase{"escapedKeyLabel",
                 "{\"certificate\":\"-----BEGIN PRIVATE\\u0020KEY-----\\n" + kKeyBody +
                     "\\n-----END PRIVATE KEY-----\"}",
                 "{\"certificate\":\"-----BEGIN PRIVATE KEY-----****-----END PRIVATE KEY-----\"}"},
        MaskCase{"escapedKeyBodyAndEnd",
                 "{\"k\":\"-----BEGIN EC PRIVATE KEY-----\\u004D\\u0049\\u0049" + kKeyBody + "-----\\u0045ND\"}",
                 "{\"k\":\"-----BEGIN EC PRIVATE KEY-----****-----END\"}"},
        MaskCase{"escapedKeyNameInBrokenJson", R"({"cryptoPass\u0077ord":"00112233", "port":)",
                 R"({"cryptoPass\u0077ord":"****", "port":)"},
        MaskCase{"escapedKeyLabelInBrokenJson",
                 "{\"certificate\":\"-----BEGIN PRIVATE\\u0020KEY-----\\n" + kKeyBody + "\\n-----END PRIVATE KEY-----",
                 "{\"certificate\":\"-----BEGIN PRIVATE\\u0020KEY-----****-----END PRIVATE KEY-----"},
        MaskCase{"escapedEndMarkerInBrokenJson",
                 "{\"k\":\"-----BEGIN PRIVATE KEY-----" + kKeyBody + "-----\\u0045ND PRIVATE KEY-----\",",
                 "{\"k\":\"-----BEGIN PRIVATE KEY-----****-----\\u0045ND PRIVATE KEY-----\","},
        MaskCase{"escapedOtherKeyKept", R"({"pass\u00e9word":"shown","name":"a\u0062c"})",
                 "{\"pass\xC3\xA9word\":\"shown\",\"name\":\"abc\"}"},
        // A document is written back as the readers hold it: in order, a repeated key once, a key block in a name
        // masked too; one nested deeper than they keep is not shown.
        MaskCase{"repeatedKeyShowsWhatIsRead", R"({"password":"hunter2","password":5,"id":"x"})",
                 R"({"password":5,"id":"x"})"},
        MaskCase{"keyBlockInAName", "{\"-----BEGIN PRIVATE KEY-----" + kKeyBody + "-----END PRIVATE KEY-----\":1}",
                 "{\"-----BEGIN PRIVATE KEY-----****-----END PRIVATE KEY-----\":1}"},
        MaskCase{"maskedNameMeetsAnother",
                 "{\"-----BEGIN PRIVATE KEY-----****-----END PRIVATE KEY-----\":1,\"-----BEGIN PRIVATE KEY-----" +
                     kKeyBody + "-----END PRIVATE KEY-----\":2,\"z\":3}",
                 "{\"z\":3,\"-----BEGIN PRIVATE KEY-----****-----END PRIVATE KEY-----\":2}"},
        MaskCase{"nestedTooDeep", std::string(300, '[') + std::string(300, ']'),
                 "(a JSON document of 600 bytes, nested too deep to show)"},
        MaskCase{"nestedAsDeepAsRead", std::string(256, '[') + "\"password\"" + std::string(256, ']'),
                 std::string(256, '[') + "\"password\"" + std::string(256, ']')},
        MaskCase{"empty", "", ""}),
    [](const ::testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.name); });

// A text longer than the masker shows is told by its length; one at the bound is masked as any other.
TEST(SecretMasker, TextAboveTheBoundIsShownByItsLength)
{
    const std::string block = "-----BEGIN PRIVATE KEY-----" + kKeyBody + "-----END PRIVATE KEY-----";
    std::string atBound = block + std::string(Utils::kMaxMaskedTextBytes - block.size(), 'x');
    EXPECT_EQ(Utils::maskSecrets(atBound),
              "-----BEGIN PRIVATE KEY-----****-----END PRIVATE KEY-----" + atBound.substr(block.size()));
    atBound += 'x';
    EXPECT_EQ(Utils::maskSecrets(atBound),
              "(a text of " + std::to_string(Utils::kMaxMaskedTextBytes + 1) + " bytes, too large to show)");
}

struct ClassListCase
{
    const char* list;
    const char* className;
    bool expected;
};

class ArgumentClassTable : public ::testing::TestWithParam<ClassListCase>
{
protected:
    void TearDown() override
    {
        ArgumentLogger::setClassList("");
    }
};

TEST_P(ArgumentClassTable, SelectsClassesByBracketedName)
{
    ArgumentLogger::setClassList(GetParam().list);
    EXPECT_EQ(shouldLogArgumentsForClass(GetParam().className), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ArgumentClassTable,
                         ::testing::Values(ClassListCase{"", "Group", false}, ClassListCase{"[*]", "Group", true},
                                           ClassListCase{"[*]", "Anything", true},
                                           ClassListCase{"[group]", "Group", true},
                                           ClassListCase{"[group]", "EnginePolicy", false},
                                           ClassListCase{"group", "Group", false},
                                           ClassListCase{"[Group][EnginePolicy]", "EnginePolicy", true},
                                           ClassListCase{"[*][Group]", "Bridge", false}));

TEST(ArgumentLogger, WritesOneMaskedDebugLineForSelectedClasses)
{
    CapturedLog log;
    ArgumentLogger::setClassList("[Group]");
    logArguments("void Engine::createGroup(const char *)", "Group", R"({"id":"g","cryptoPassword":"abcd"})");
    logArguments("f", "Bridge", R"({"id":"b"})");
    ArgumentLogger::setClassList("");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].tag, "LogArg");
    EXPECT_EQ(lines[0].level, ILogger::lDebug);
    EXPECT_EQ(lines[0].message,
              R"(func[void Engine::createGroup(const char *)], cls[Group], cfg[{"id":"g","cryptoPassword":"****"}])");
}

TEST(ArgumentLogger, MissingTextsPrintAsNull)
{
    CapturedLog log;
    ArgumentLogger::setClassList("[*]");
    logArguments(nullptr, "X", nullptr);
    ArgumentLogger::setClassList("");
    EXPECT_TRUE(log.contains("func[null], cls[X], cfg[null]"));
}

} // namespace
