// Payment requests: writer and reader agree in both forms, and every
// refusal of hostile or sloppy text is the one error that names it.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "wallet/payment_request.h"
#include "wallet_fixture.h"

namespace {

using wallet::PAYMENT_LINK_PREFIX;
using wallet::PaymentRequest;
using wallet::RequestErrorKind;
namespace pr = wallet::payment_request;
using types::NetworkId;

// A genuine encoded address, so that cases about other fields get past the address check.
std::string addr() { return wallet_test::memory_wallet(1).address_string(); }

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(PaymentRequest, RoundTripInBothForms) {
    PaymentRequest full;
    full.address = wallet_test::memory_wallet(2).address();
    full.network = NetworkId::Testnet;
    // The largest amount the reader takes; the table below refuses one unit more.
    full.amount = 9'000'000'000'000'000;
    full.memo = repeat("\xE2\x82\xAC", 64);  // 64 euro signs, three bytes each
    // Holds a space, a percent sign and the characters that separate parts of a URI, so an
    // unescaped id would be read back as something else.
    full.id = "inv 7/+&=?#%";
    full.expires = 1'700'000'000;

    PaymentRequest bare;
    bare.address = full.address;
    bare.network = NetworkId::Devnet;

    PaymentRequest zero = bare;
    // Zero and no amount are different requests, and the round trip must keep them apart.
    zero.amount = 0;

    for (const PaymentRequest& req : {full, bare, zero}) {
        const std::string uri = req.to_uri();
        EXPECT_LT(uri.size(), wallet::MAX_REQUEST_URI_BYTES);
        auto back = PaymentRequest::parse(uri);
        ASSERT_TRUE(back) << uri << ": " << back.error().fmt();
        EXPECT_EQ(*back, req);

        const std::string link = req.to_link();
        EXPECT_TRUE(link.starts_with(PAYMENT_LINK_PREFIX));
        // Blanks and a line end around a pasted link are dropped before reading.
        auto from_link = PaymentRequest::parse("  " + link + "\n");
        ASSERT_TRUE(from_link) << from_link.error().fmt();
        EXPECT_EQ(*from_link, req);
        EXPECT_TRUE(PaymentRequest::is_candidate(uri));
        EXPECT_TRUE(PaymentRequest::is_candidate(link));
    }
    // Fields that are not set are left out altogether, not written with empty values.
    EXPECT_EQ(bare.to_uri(), "corvantis:" + bare.address.encode() + "?network=devnet");
    // The memo is escaped, so the first "&id=" found is the real separator. The id's space becomes
    // %20 and its plus %2B.
    EXPECT_EQ(full.to_uri().substr(full.to_uri().find("&id=")), "&id=inv%207%2F%2B%26%3D%3F%23%25&expires=1700000000");
}

TEST(PaymentRequest, ComponentEncoding) {
    EXPECT_EQ(pr::encode_component("a b"), "a%20b");
    EXPECT_EQ(pr::encode_component("\xC3\xA9"), "%C3%A9");
    EXPECT_EQ(pr::encode_component("+"), "%2B");
    EXPECT_EQ(pr::encode_component("AZaz09-._~"), "AZaz09-._~");
    // This decoder takes lower-case hex and leaves a plus as it is. PaymentRequest::parse is
    // stricter and refuses escapes the writer would not have produced.
    EXPECT_EQ(*pr::decode_component("%c3%a9+x"), "\xC3\xA9+x");
    // The first four are incomplete or not hex. The last two are correct escapes whose bytes are
    // not UTF-8: %C3 lacks its second byte and %FF cannot occur at all.
    for (const char* bad : {"%", "%4", "abc%4", "%zz", "%C3", "%FF"}) {
        auto r = pr::decode_component(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind, RequestErrorKind::BadEncoding) << bad;
    }
}

TEST(PaymentRequest, ReaderTable) {
    const std::string a = addr();
    // Must stay shorter than 2048 bytes, or the padding counts computed from its size below would
    // wrap around.
    const std::string base = "corvantis:" + a + "?network=devnet";
    struct Case {
        std::string text;
        std::variant<std::monostate, RequestErrorKind> want;  // monostate: accepted
        // The text the error must carry, such as the offending key. It is compared for each
        // refusal, so a case that leaves it empty demands an error without text.
        std::string payload = {};
    };
    // Limits come in pairs, one at the edge and one past it. 18446744073709551616 is 2^64, which
    // does not fit the integer and so is a bad amount, not one too large. %41 and %7e are refused
    // because A and ~ need no escape. Empty parts between ampersands are skipped, but "=x" has an
    // empty key, which is unknown. The 4000 blanks are trimmed first, so they fail on the scheme
    // and not on length.
    const std::vector<Case> cases = {
        {base, {}},
        {"CORVANTIS:" + a + "?network=devnet", {}},
        {"corvantis:" + a + "?NETWORK=devnet", RequestErrorKind::UnknownKey, "NETWORK"},
        {"corvantis:" + a, RequestErrorKind::MissingNetwork},
        {"corvantis:" + a + "?amount=1", RequestErrorKind::MissingNetwork},
        {"bitcoin:" + a + "?network=devnet", RequestErrorKind::WrongScheme},
        {a, RequestErrorKind::WrongScheme},
        {"corvantisx:" + a + "?network=devnet", RequestErrorKind::WrongScheme},
        {"corvantis:cv1nope?network=devnet", RequestErrorKind::BadAddress},
        {"corvantis: " + a + " ?network=devnet", {}},
        {base + "&&amount=5&", {}},
        {base + "&amount=", RequestErrorKind::BadAmount},
        {base + "&amount", RequestErrorKind::BadAmount},
        {base + "&amount=007", RequestErrorKind::BadAmount},
        {base + "&amount=-1", RequestErrorKind::BadAmount},
        {base + "&amount=1.5", RequestErrorKind::BadAmount},
        {base + "&amount=18446744073709551616", RequestErrorKind::BadAmount},
        {base + "&amount=0", {}},
        {base + "&amount=9000000000000000", {}},
        {base + "&amount=9000000000000001", RequestErrorKind::AmountTooLarge},
        {base + "&amount=1&amount=1", RequestErrorKind::DuplicateKey, "amount"},
        {base + "&network=devnet", RequestErrorKind::DuplicateKey, "network"},
        {"corvantis:" + a + "?network=regtest", RequestErrorKind::UnknownNetwork, "regtest"},
        {"corvantis:" + a + "?network=Devnet", RequestErrorKind::UnknownNetwork, "Devnet"},
        {base + "&expires=17", {}},
        {base + "&expires=017", RequestErrorKind::BadExpiry},
        {base + "&expires=", RequestErrorKind::BadExpiry},
        {base + "&expires=1&expires=2", RequestErrorKind::DuplicateKey, "expires"},
        {base + "&memo=&memo=x", RequestErrorKind::DuplicateKey, "memo"},
        {base + "&id=a&id=b", RequestErrorKind::DuplicateKey, "id"},
        {base + "&memo=%41", RequestErrorKind::BadEncoding},
        {base + "&memo=%7e", RequestErrorKind::BadEncoding},
        {base + "&memo=ab%4", RequestErrorKind::BadEncoding},
        {base + "&memo=%E2%82", RequestErrorKind::BadEncoding},
        {base + "&memo=" + repeat("%E2%82%AC", 64), {}},
        {base + "&memo=" + repeat("%E2%82%AC", 65), RequestErrorKind::MemoTooLong},
        {base + "&id=" + repeat("x", 64), {}},
        {base + "&id=" + repeat("x", 65), RequestErrorKind::IdTooLong},
        {base + "&label=x", RequestErrorKind::UnknownKey, "label"},
        {base + "&=x", RequestErrorKind::UnknownKey, ""},
        {base + repeat("&", 2048 - base.size()), {}},
        {base + repeat("&", 2049 - base.size()), RequestErrorKind::TooLong},
        {std::string(PAYMENT_LINK_PREFIX) + pr::encode_component(base).substr(0, 30) + "%3a",
         RequestErrorKind::BadEncoding},
        {std::string(PAYMENT_LINK_PREFIX) + "corvantis%3a" + a + "%3Fnetwork%3Ddevnet", RequestErrorKind::BadEncoding},
        {std::string(PAYMENT_LINK_PREFIX) + "corvantis%3", RequestErrorKind::BadEncoding},
        {std::string(PAYMENT_LINK_PREFIX) + repeat("a", 6144), RequestErrorKind::TooLong},
        {std::string(PAYMENT_LINK_PREFIX) + repeat("a", 6145), RequestErrorKind::TooLong},
        {std::string(PAYMENT_LINK_PREFIX), RequestErrorKind::WrongScheme},
        {"", RequestErrorKind::WrongScheme},
        {repeat(" ", 4000), RequestErrorKind::WrongScheme},
    };
    for (const Case& c : cases) {
        auto got = PaymentRequest::parse(c.text);
        // Some cases run to thousands of characters, so failure messages show just the start.
        const std::string shown = c.text.substr(0, 200);
        if (std::holds_alternative<std::monostate>(c.want)) {
            EXPECT_TRUE(got) << shown << ": " << got.error().fmt();
            continue;
        }
        // Stops the table at the first text wrongly accepted, since the lines below need an error
        // to look at.
        ASSERT_FALSE(got) << shown;
        EXPECT_EQ(got.error().kind, std::get<RequestErrorKind>(c.want)) << shown << ": " << got.error().fmt();
        EXPECT_EQ(got.error().text, c.payload) << shown;
    }
}

TEST(PaymentRequest, ReaderKeepsValuesAsDecoded) {
    auto r = PaymentRequest::parse("corvantis:" + addr() + "?network=mainnet&memo=a+b%20c&amount=0");
    ASSERT_TRUE(r);
    // The plus stays a plus and %20 becomes a space, unlike in HTML form encoding, where both
    // would be spaces.
    EXPECT_EQ(r->memo, "a+b c");
    // A given amount of 0 is kept as a value, while the missing expiry stays unset and the missing
    // id compares equal to empty text.
    EXPECT_EQ(r->amount, 0u);
    EXPECT_EQ(r->network, NetworkId::Mainnet);
    EXPECT_FALSE(r->expires);
    EXPECT_EQ(r->id, "");
}

TEST(PaymentRequest, LinkLimitsCountTheDecodedUri) {
    // A link within its own limit whose URI decodes to more than 2,048 bytes.
    const std::string base = "corvantis:" + addr() + "?network=devnet&memo=%20";
    // The URI is escaped once more inside the link: %20 turns into %2520, and each added ampersand
    // takes three characters. The link is therefore much longer than its URI, which is exactly
    // 2048 bytes here and accepted.
    std::string link = std::string(PAYMENT_LINK_PREFIX) + pr::encode_component(base + repeat("&", 2048 - base.size()));
    EXPECT_TRUE(PaymentRequest::parse(link)) << link.size();
    link = std::string(PAYMENT_LINK_PREFIX) + pr::encode_component(base + repeat("&", 2049 - base.size()));
    // Makes sure the link is within its own limit, so that the refusal below can come only from
    // the decoded URI of 2049 bytes.
    ASSERT_LE(link.size(), wallet::MAX_PAYMENT_LINK_BYTES);
    auto r = PaymentRequest::parse(link);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RequestErrorKind::TooLong);
    // Short texts are never refused for their length.
    auto short_text = PaymentRequest::parse(repeat("x", 37));
    ASSERT_FALSE(short_text);
    EXPECT_EQ(short_text.error().kind, RequestErrorKind::WrongScheme);
}

TEST(PaymentRequest, CandidateTest) {
    // A test of the beginning alone, ignoring case and leading blanks. It decides whether text
    // should be handed to parse, not whether parse will accept it.
    EXPECT_TRUE(PaymentRequest::is_candidate("  CorVantis:anything"));
    // The bare prefix counts as a candidate although parse refuses it with WrongScheme.
    EXPECT_TRUE(PaymentRequest::is_candidate(std::string(PAYMENT_LINK_PREFIX)));
    EXPECT_FALSE(PaymentRequest::is_candidate(addr()));
    EXPECT_FALSE(PaymentRequest::is_candidate(" \t\n "));
    // The prefix is cut short, and a part of it is not enough.
    EXPECT_FALSE(PaymentRequest::is_candidate("https://wallet.corvantis.example/#pa"));
    EXPECT_FALSE(PaymentRequest::is_candidate("xcorvantis:abc"));
}

TEST(PaymentRequest, WrongNetworkNamesBothSides) {
    auto r = PaymentRequest::parse("corvantis:" + addr() + "?network=testnet");
    // Parsing does not know the wallet's network, so a request for another one reads without
    // error. The mismatch appears when check_network is asked.
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->check_network(NetworkId::Testnet));
    auto e = r->check_network(NetworkId::Mainnet);
    ASSERT_FALSE(e);
    // The message must name both networks, because the address gives no hint: the same one is read
    // under devnet, testnet and mainnet in these tests.
    EXPECT_EQ(e.error().fmt(),
              "This request is for testnet and this wallet is on mainnet. Paying it here would send the wrong kind of "
              "coin to an address that would accept it.");
    EXPECT_EQ(wallet::RequestError::named(RequestErrorKind::DuplicateKey, "memo").fmt(),
              "This request gives `memo` more than once, so what it asks for is ambiguous.");
}

}  // namespace
