// Tests of the SigV4 signer against published vectors and botocore-computed signatures.
#include "platform/s3/signer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/s3/crypto.h"

namespace lumo::s3 {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;
constexpr char kEmptyHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// AWS's published worked examples (virtual-hosted S3 requests, the general
// suite's get-vanilla): the path is given to the signer directly.
struct PublishedCase {
  const char* name;
  const char* method;
  const char* path;  // unencoded; UriEncode(path, keep_slash) is the canonical URI
  Params params;
  HeaderList headers;  // besides x-amz-date, and x-amz-content-sha256 for S3
  std::string body;
  bool s3;  // false: the general suite, which sends no x-amz-content-sha256
  SigningScope scope;
  Credentials creds;
  const char* signed_headers;
  const char* canonical_request_sha;  // "" when not published
  const char* signature;
};

const Credentials kExampleCreds = {"AKIAIOSFODNN7EXAMPLE",
                                   "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
const SigningScope kExampleScope = {"20130524T000000Z", "us-east-1", "s3"};

TEST(SignerTest, PublishedVectors) {
  const PublishedCase cases[] = {
      {"GET object",
       "GET",
       "/test.txt",
       {},
       {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"}},
       "",
       true,
       kExampleScope,
       kExampleCreds,
       "host;range;x-amz-content-sha256;x-amz-date",
       "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object",
       "PUT",
       "/test$file.text",
       {},
       {{"Host", "examplebucket.s3.amazonaws.com"},
        {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
        {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
       "Welcome to Amazon S3.",
       true,
       kExampleScope,
       kExampleCreds,
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "9e0e90d9c76de8fa5b200d8c849cd5b8dc7a3be3951ddb7f6a76b4158342019d",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET bucket lifecycle",
       "GET",
       "/",
       {{"lifecycle", ""}},
       {{"Host", "examplebucket.s3.amazonaws.com"}},
       "",
       true,
       kExampleScope,
       kExampleCreds,
       "host;x-amz-content-sha256;x-amz-date",
       "9766c798316ff2757b517bc739a67f6213b4ab36dd5da2f94eaebf79c77395ca",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"list objects",
       "GET",
       "/",
       {{"prefix", "J"}, {"max-keys", "2"}},
       {{"Host", "examplebucket.s3.amazonaws.com"}},
       "",
       true,
       kExampleScope,
       kExampleCreds,
       "host;x-amz-content-sha256;x-amz-date",
       "df57d21db20da04d7fa30298dd4488ba3a2b47ca3a489c74750e0f1e7df1b9b7",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
      {"get-vanilla",
       "GET",
       "/",
       {},
       {{"Host", "example.amazonaws.com"}},
       "",
       false,
       {"20150830T123600Z", "us-east-1", "service"},
       {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""},
       "host;x-amz-date",
       "",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
  };
  for (const auto& c : cases) {
    SigningRequest req;
    req.method = c.method;
    req.canonical_uri = UriEncode(c.path, true);
    req.canonical_query = CanonicalQuery(c.params);
    req.payload_hash = Sha256Hex(c.body);
    req.headers = c.headers;
    req.headers.emplace_back("X-Amz-Date", c.scope.amz_date);
    if (c.s3) req.headers.emplace_back("x-amz-content-sha256", req.payload_hash);

    EXPECT_EQ(SignedHeaders(req), c.signed_headers) << c.name;
    if (*c.canonical_request_sha != '\0') {
      EXPECT_EQ(Sha256Hex(CanonicalRequest(req)), c.canonical_request_sha) << c.name;
    }
    EXPECT_EQ(Signature(req, c.scope, c.creds), c.signature) << c.name;
  }
}

TEST(SignerTest, PublishedPayloadHashesAndSigningKey) {
  EXPECT_EQ(Sha256Hex(""), kEmptyHash);
  EXPECT_EQ(Sha256Hex("Welcome to Amazon S3."),
            "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  EXPECT_EQ(HexEncode(SigningKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20150830",
                                 "us-east-1", "iam")),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
}

// AWS's published query-string example for S3: GET /test.txt of examplebucket,
// valid for 86400 seconds.
TEST(PresignedQueryTest, PublishedVector) {
  const SigningScope scope{"20130524T000000Z", "us-east-1", "s3"};
  const Credentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
  EXPECT_EQ(
      PresignedQuery("GET", "/test.txt", "examplebucket.s3.amazonaws.com", scope, creds, 86400),
      "X-Amz-Algorithm=AWS4-HMAC-SHA256"
      "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
      "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
      "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

// Computed by botocore's S3SigV4QueryAuth for http://127.0.0.1:9000/photos/a%20b/c%2Bd~.txt
// with a session token: the token is signed as part of the query.
TEST(PresignedQueryTest, MatchesBotocoreWithSessionToken) {
  const SigningScope scope{"20261219T143115Z", "cn-east-1", "s3"};
  const Credentials creds{"AKIDLUMOTEST", "lumoTestSecret/K7MDENG+bPxRfiCYEXAMPLEKEY", "tok/en+1="};
  EXPECT_EQ(PresignedQuery("GET", CanonicalUri("photos", "a b/c+d~.txt"), "127.0.0.1:9000", scope,
                           creds, 3600),
            "X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIDLUMOTEST%2F20261219%2Fcn-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20261219T143115Z&X-Amz-Expires=3600"
            "&X-Amz-Security-Token=tok%2Fen%2B1%3D&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=8e2636ebdd257023cc7d2012b879d209290ede3d20d17008d2dab4642abea641");
}

TEST(SignerTest, PublishedAuthorizationHeaderLayout) {
  SigningRequest req{"GET",
                     "/",
                     "lifecycle=",
                     {{"Host", "examplebucket.s3.amazonaws.com"},
                      {"x-amz-date", kExampleScope.amz_date},
                      {"x-amz-content-sha256", kEmptyHash}},
                     kEmptyHash};
  EXPECT_EQ(AuthorizationHeader(req, kExampleScope, kExampleCreds),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
            "Signature=fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543");
}

// Path-style requests to 127.0.0.1:9000 signed by botocore's S3SigV4Auth.
struct BotocoreCase {
  const char* name;
  const char* method;
  const char* bucket;
  const char* key;
  Params params;
  HeaderList headers;  // besides host, x-amz-date, x-amz-content-sha256, x-amz-security-token
  std::string body;
  bool unsigned_payload;  // a streamed body: "UNSIGNED-PAYLOAD"
  bool session_token;
  const char* path;
  const char* query;
  const char* canonical_request_sha;
  const char* authorization;
};

// Generated by platform/s3/testdata/gen_sigv4_vectors.py (botocore); rerun it
// and paste its output here to regenerate.
const BotocoreCase kBotocoreCases[] = {
    {"list buckets",
     "GET",
     "",
     "",
     {},
     {},
     "",
     false,
     false,
     "/",
     "",
     "807730e5967e45a21ee8d3359d4e5f0e079e0d78648be206defe3a489e13e36e",
     "AWS4-HMAC-SHA256 Credential=AKIDLUMOTEST/20240611/cn-east-1/s3/aws4_request, "
     "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
     "Signature=6fc8c07d4bfd12a4348d26456391e329ff4c94e40f75537e169e56fea80ae820"},
    {"key with space",
     "GET",
     "b",
     "my file.txt",
     {},
     {},
     "",
     false,
     false,
     "/b/my%20file.txt",
     "",
     "51d218793c16bc44adff1ff2a198f374886420a4170c4703e64cea5406dd37c6",
     "AWS4-HMAC-SHA256 Credential=AKIDLUMOTEST/20240611/cn-east-1/s3/aws4_request, "
     "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
     "Signature=12ab03492926b57caacddcdab78e3b2a6df68f291ea89e9bcac4baa1451306a4"},
    {"key with plus and equals",
     "GET",
     "b",
     "a+b=c.txt",
     {},
     {},
     "",
     false,
     false,
     "/b/a%2Bb%3Dc.txt",
     "",
     "162c5583c5bf7b66d8beb227e4d7e3ceb9b01136aa8e4b24140ffa2d34cf2ae2",
     "AWS4-HMAC-SHA256 Credential=AKIDLUMOTEST/20240611/cn-east-1/s3/aws4_request, "
     "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
     "Signature=482b269885dc5bbcda8842a3aaf458b696018058144f988e018738ed261e16ab"},
    {"key with tilde",
     "GET",
     "b",
     "~user/x~y",
     {},
     {},
     "",
     false,
     false,
     "/b/~user/x~y",
     "",
     "9a03cd671bbd68ece40f059704a181fefb941d2487256c9d43ee0d93d188ab4e",
     "AWS4-HMAC-SHA256 Credential=AKIDLUMOTEST/20240611/cn-east-1/s3/aws4_request, "
     "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
     "Signature=a9af3f54e6597f32d5aa316c3360040b12d3ef52d5736ecf8cb7abb948f797fe"},
    {"key with percent",
     "GET",
     "b",
     "100%/done%20.txt",
     {},
     {},
     "",
     false,
     false,
     "/b/100%25/done%2520.txt",
     "",
     "31317d58d91a756640ca439c9df6d6f1fff01697bdf51f92f2caebd2f39ca7d4",
     "AWS4-HMAC-SHA256 Credential=AKIDLUMOTEST/20240611/cn-east-1/s3/aws4_request, "
     "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
     "Signature=e29081390c9eb9f9fd60f4d2cd6b3f878509a11b8180f18a185555fc142a39c9"},
    {"unicode key",
     "GET",
     "b",
     "fotos/ñandú.jpg",
     {},
     {},
     "",
     false,
     false,
     "/b/fotos/%C3%B1and%C3%BA.jpg",
     "",
     "d97eb1b35a50464696c5ae62e45c712b0e70ad2d3d280898f1a9f469545a16e0",
     "AWS4-HMAC-SHA256 Credential=AKIDLUMOTEST/20240611/cn-east-1/s3/aws4_request, "
     "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
     "Signature=558d714097ba102e7e96912ae2584b450f3190a3b8f4df4a431cee13a6415ef7"},
    {"double slash kept",
     "GET",
     "b",
     "a//b",
     {},
     {},
     "",
     false,
     false,
     "/b/a//b",
     "",
     "f537d6600c8d4ff18cf16e40cf528f4cb72b742f0b9ad086e5a57e65df814743",
     "AWS4-HMAC-SHA256 Credential=AKIDLUMOTEST/20240611/cn-east-1/s3/aws4_request, "
     "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
     "Signature=ee20823462dbb1e47be5ac37111de65d468de5a0a1cf0e62814f2ea9b6318eeb"},
    {"leading slash kept",
     "GET",
     "b",
     "/x",
     {},
     {},
     "",
     false,
     false,
     "/b//x",
     "",
     "23f5c025693b964f2cda609ccfc2a23558001f7e148eb39cd27f36d7155c2d01",
     "AWS4-HMAC-SHA256 Credential=AKIDLUMOTEST/20240611/cn-east-1/s3/aws4_request, "
     "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
     "Signature=055871ec71417d6c64197efb85175e4f3292790b2e03fc5a31d24bf3ac639398"},
    {"trailing slash kept",
     "HEAD",
     "b",
     "dir/",
     {},
     {},
     "",
     false,
     false,
     "/b/dir/",
     "",
     "84466ce3650481998630ef15aecb54560cc04715aac5b4c86324fc3c5c39bb47",
     "AWS4-HMAC-SHA256 Credential=AKIDLUMOTEST/20240611/cn-east-1/s3/aws4_request, "
     "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
     "Signature=44fe1e6ea9a267356388ebfb09e03645032c9337df05770d1ad634070af67054"},
    {"dot segments kept",
     "GET",
     "b",
     "./a/../b",
     {},
     {},
     "",
     false,
     false,
     "/b/./a/../b",
     "",
     "5050b31ceb6dac8a16c5000454371408db6393ecbf8755ff0e082538c502fcc5",
     "AWS4-HMAC-SHA256 Credential=AKIDLUMOTEST/20240611/cn-east-1/s3/aws4_request, "
     "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
     "Signature=eef80e1b9c97044d8157675fae4ff0d837a70b909b882098f19cabe4ad895053"},
    {"delete object",
     "DELETE",
     "b",
     "dir/sub/file name.txt",
     {},
     {},
     "",
     false,
     false,
     "/b/dir/sub/file%20name.txt",
     "",
     "7a4beae8570f29535f7794c02844b2b7309830e6566e33f296711711af7b669a",
     "AWS4-HMAC-SHA256 Credential=AKIDLUMOTEST/20240611/cn-east-1/s3/aws4_request, "
     "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
     "Signature=c0aa6aa43cb184c06222df18584521e14e966483ff00708ea0a387ec1f6997e3"},
    {"region catalogue",
     "GET",
     "",
     "",
     {{"globalConfig", ""}},
     {},
     "",
     false,
     false,
     "/",
     "globalConfig=",
     "b2a9e7b6470c57fbb09a27adb96e6fe4b7cf09219d51ae10b382710bcaaf79c7",
     "AWS4-HMAC-SHA256 Credential=AKIDLUMOTEST/20240611/cn-east-1/s3/aws4_request, "
     "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
     "Signature=0ab36ec29a6271bf5b3a4b762f71569541dc1ed883e27e3f823ac5cc505eb020"},
    {"line stats empty range",
     "GET",
     "",
     "",
     {{"stats", "true"}, {"line", "true"}, {"start", ""}, {"end", ""}},
     {},
     "",
     false,
     false,
     "/",
     "end=&line=true&start=&stats=true",
     "e1c655a06f8b1ca6d0453a00ff572f88806971e0933afd91138373066301988a",
     "AWS4-HMAC-SHA256 Credential=AKIDLUMOTEST/20240611/cn-east-1/s3/aws4_request, "
     "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
     "Signature=ae4cf0e4ccc84f6ac8b3bc5d30cac6f22b0cbcc158d45e11688d94e54b02692f"},
    {"line stats with range",
     "GET",
     "",
     "",
     {{"stats", "true"}, {"line", "true"}, {"start", "2024-01-01 00:00"}, {"end", "2024/02/01"}},
     {},
     "",
     false,
     false,
     "/",
     "end=2024%2F02%2F01&line=true&start=2024-01-01%2000%3A00&stats=true",
     "36f3134a1eac8b607e8b62cc7f588f8acd0f0087442696ec639f8cafa9b285b3",
     "AWS4-HMAC-SHA256 Credential=AKIDLUMOTEST/20240611/cn-east-1/s3/aws4_request, "
     "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
     "Signature=831281e61f91c40cd81c3132abff24d6223a918b57692ab7c07ce61e000146ab"},
    {"list objects marker",
     "GET",
     "b",
     "",
     {{"prefix", ""}, {"marker", "a+b/c d"}, {"max-keys", "0"}, {"delimiter", ""}},
     {},
     "",
     false,
     false,
     "/b",
     "delimiter=&marker=a%2Bb%2Fc%20d&max-keys=0&prefix=",
     "8b648133032e2cb28c5e065f29f4b53121f00a261d24d48b7436644c05a63351",
     "AWS4-HMAC-SHA256 Credential=AKIDLUMOTEST/20240611/cn-east-1/s3/aws4_request, "
     "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
     "Signature=b5a3f436811d9c2915e7e15e932187bc1a3731ead9704236a66014d071150e4b"},
    {"list objects delimiter",
     "GET",
     "b",
     "",
     {{"prefix", "fotos/ñ"}, {"max-keys", "1000"}, {"delimiter", "/"}, {"marker", ""}},
     {},
     "",
     false,
     false,
     "/b",
     "delimiter=%2F&marker=&max-keys=1000&prefix=fotos%2F%C3%B1",
     "12eead1c414c5f6b4368437094f6e1cd754b360f20a15dcce3755ce426a4e8dd",
     "AWS4-HMAC-SHA256 Credential=AKIDLUMOTEST/20240611/cn-east-1/s3/aws4_request, "
     "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
     "Signature=686978d5676332d0e891718729c916fc48eec4fbf6ae7ecc9f67a6902d2549a4"},
    {"create bucket with storage class",
     "PUT",
     "newbucket",
     "",
     {},
     {{"X-Amz-Storage-Class", "line"}},
     "",
     false,
     false,
     "/newbucket",
     "",
     "7d35c85f93a489bc52b9f0f374023a7ceee39bd22645b66b53350e5149360069",
     "AWS4-HMAC-SHA256 Credential=AKIDLUMOTEST/20240611/cn-east-1/s3/aws4_request, "
     "SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-storage-class, "
     "Signature=58ede209ba478f35bdbf310431045a34c5cb6496925e0adcb46a4dd91dfaef86"},
    {"copy object",
     "PUT",
     "dst",
     "copy of a.txt",
     {},
     {{"Content-Type", "text/plain"},
      {"x-amz-copy-source", "/src/a b.txt"},
      {"x-amz-metadata-directive", "REPLACE"}},
     "",
     false,
     false,
     "/dst/copy%20of%20a.txt",
     "",
     "60f4008c191c4aaaccf8cbac8bd0ca1d44f93752b016c00c769f3e6ef8801ba9",
     "AWS4-HMAC-SHA256 Credential=AKIDLUMOTEST/20240611/cn-east-1/s3/aws4_request, "
     "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-copy-source;x-amz-date;x-amz-"
     "metadata-directive, "
     "Signature=a136eed89b63fd64e1d8701ea96386dc874bb3fa1d381eeeaefbac5ec73ee6e2"},
    {"put object in memory",
     "PUT",
     "b",
     "notes.txt",
     {},
     {{"Content-Type", "text/plain; charset=utf-8"}},
     "hello, lumo\012",
     false,
     false,
     "/b/notes.txt",
     "",
     "a8edfb6e7f22d58e9e73403a08aa6807ae42e73d93f099a3ae69e1d0fcdb19ca",
     "AWS4-HMAC-SHA256 Credential=AKIDLUMOTEST/20240611/cn-east-1/s3/aws4_request, "
     "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date, "
     "Signature=1d4bf98ead05dd67c525abcfdf13e223e911daf0dfdda6847fc59d6d6b49cc65"},
    {"put object streamed",
     "PUT",
     "b",
     "fotos/ñandú.jpg",
     {},
     {{"Content-Type", "image/jpeg"}},
     "\377\330\377\340 not hashed",
     true,
     false,
     "/b/fotos/%C3%B1and%C3%BA.jpg",
     "",
     "ccc2c1b4fdb95251f683ed378958ce7f586fe4b025a9c05db8ea2ece100f4c11",
     "AWS4-HMAC-SHA256 Credential=AKIDLUMOTEST/20240611/cn-east-1/s3/aws4_request, "
     "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date, "
     "Signature=40682b1e1a72e7711f6c0f5afd79c5524a852fa93a51cfeffbe4a7e115e89124"},
    {"header blanks collapsed",
     "PUT",
     "b",
     "meta.txt",
     {},
     {{"X-Amz-Meta-Note", "  two   spaces\tand a tab  "}},
     "x",
     false,
     false,
     "/b/meta.txt",
     "",
     "f8e407abc1277a212cda4605313a1bfaa4c756d77f1927d972b99fdc1f95232c",
     "AWS4-HMAC-SHA256 Credential=AKIDLUMOTEST/20240611/cn-east-1/s3/aws4_request, "
     "SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-meta-note, "
     "Signature=aaeca3aeb1f3e1eed44ed379af621d482eea1c6e3199504026a14039470b7fbb"},
    {"session token list buckets",
     "GET",
     "",
     "",
     {},
     {},
     "",
     false,
     true,
     "/",
     "",
     "d07139ae6760ef993672f51b0656f9c6df253bea6128ce41db710087c7e7fdac",
     "AWS4-HMAC-SHA256 Credential=AKIDLUMOTEST/20240611/cn-east-1/s3/aws4_request, "
     "SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token, "
     "Signature=6e48986ac7560c6037bb2f9cca3e78a69b7be67a577874ab3192f48c78688539"},
    {"session token streamed put",
     "PUT",
     "b",
     "big file.bin",
     {},
     {{"Content-Type", "application/octet-stream"}},
     "data",
     true,
     true,
     "/b/big%20file.bin",
     "",
     "fe1563ce01a8ea3a0233b7c273843d546f23cc416dd1a39f31b3bde40251062e",
     "AWS4-HMAC-SHA256 Credential=AKIDLUMOTEST/20240611/cn-east-1/s3/aws4_request, "
     "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token, "
     "Signature=6c1119104a59f5fa416a3ab2e9dc76e70ab53ec2a29416703e76b4040a84e7aa"},
};

TEST(SignerTest, MatchesBotocore) {
  using namespace std::chrono;
  // The script's fixed time; the milliseconds must not show in x-amz-date.
  const system_clock::time_point when =
      sys_days{year{2024} / June / 11} + hours{9} + minutes{30} + seconds{15} + milliseconds{999};
  const SigningScope scope{AmzDate(when), "cn-east-1", "s3"};
  ASSERT_EQ(scope.amz_date, "20240611T093015Z");
  const std::string token = "FQoGZXIvYXdzEXAMPLE//token+with/slashes==";

  for (const auto& c : kBotocoreCases) {
    const Credentials creds{"AKIDLUMOTEST", "lumoTestSecret/K7MDENG+bPxRfiCYEXAMPLEKEY",
                            c.session_token ? token : ""};
    SigningRequest req;
    req.method = c.method;
    req.canonical_uri = CanonicalUri(c.bucket, c.key);
    req.canonical_query = CanonicalQuery(c.params);
    req.payload_hash = c.unsigned_payload ? "UNSIGNED-PAYLOAD" : Sha256Hex(c.body);
    req.headers = c.headers;
    req.headers.emplace_back("Host", "127.0.0.1:9000");
    req.headers.emplace_back("X-Amz-Date", scope.amz_date);
    req.headers.emplace_back("X-Amz-Content-Sha256", req.payload_hash);
    if (c.session_token) req.headers.emplace_back("X-Amz-Security-Token", creds.session_token);

    EXPECT_EQ(req.canonical_uri, c.path) << c.name;
    EXPECT_EQ(req.canonical_query, c.query) << c.name;
    EXPECT_EQ(Sha256Hex(CanonicalRequest(req)), c.canonical_request_sha) << c.name;
    EXPECT_EQ(AuthorizationHeader(req, scope, creds), c.authorization) << c.name;
  }
}

TEST(UriEncodeTest, Table) {
  struct Case {
    std::string in;
    bool keep_slash;
    const char* want;
  } cases[] = {
      {"AZaz09-._~", false, "AZaz09-._~"},
      {"a b/c", false, "a%20b%2Fc"},
      {"a b/c", true, "a%20b/c"},
      {"*+%=&?#", true, "%2A%2B%25%3D%26%3F%23"},
      {"ñ", true, "%C3%B1"},
      {std::string("\x00\x7f\x80\xff", 4), false, "%00%7F%80%FF"},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UriEncode(c.in, c.keep_slash), c.want) << c.in << " keep_slash=" << c.keep_slash;
  }
}

TEST(CanonicalQueryTest, SortsEncodedNamesThenValues) {
  struct Case {
    const char* label;
    Params params;
    const char* want;
  } cases[] = {
      {"none", {}, ""},
      {"repeated name sorted by value", {{"a", "2"}, {"a", "1"}}, "a=1&a=2"},
      // Sorting joined "n=v" texts would put "a-b=1" first ('-' < '=').
      {"name before value", {{"a-b", "1"}, {"a", "1"}}, "a=1&a-b=1"},
      // Raw "a." < "a/", but encoded "a%2F" < "a.".
      {"order of encoded names", {{"a.", "1"}, {"a/", "2"}}, "a%2F=2&a.=1"},
      {"encoded value", {{"k", "x y+z/~"}}, "k=x%20y%2Bz%2F~"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalQuery(c.params), c.want) << c.label;
  }
}

TEST(CanonicalRequestTest, RepeatedHeadersMergedAndTrimmed) {
  SigningRequest req{
      "GET",
      "/b",
      "",
      {{"X-Amz-Meta-A", "1"}, {"host", "h"}, {"x-amz-meta-a", "\t2  3 "}, {"X-Amz-Meta-B", "   "}},
      "UNSIGNED-PAYLOAD"};
  EXPECT_EQ(CanonicalRequest(req),
            "GET\n/b\n\nhost:h\nx-amz-meta-a:1,2 3\nx-amz-meta-b:\n\n"
            "host;x-amz-meta-a;x-amz-meta-b\nUNSIGNED-PAYLOAD");
  EXPECT_EQ(SignedHeaders(req), "host;x-amz-meta-a;x-amz-meta-b");
}

TEST(AmzDateTest, Table) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point t;
    const char* want;
  } cases[] = {
      {system_clock::time_point{}, "19700101T000000Z"},
      {sys_days{year{2024} / February / 29} + hours{23} + minutes{59} + seconds{59} +
           milliseconds{999},
       "20240229T235959Z"},
      // Before the epoch, dropping the fraction must round down, not toward zero.
      {system_clock::time_point{} - milliseconds{500}, "19691231T235959Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AmzDate(c.t), c.want) << c.want;
  }
}

}  // namespace
}  // namespace lumo::s3
