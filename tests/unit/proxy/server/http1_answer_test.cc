#include "proxy/server/http1_answer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace tarnwell::proxy {

// Failures print the whole choice.
std::ostream& operator<<(std::ostream& os, const FramingChoice& c) {
  static const char* names[] = {"None", "Length", "Chunked", "UntilClose"};
  return os << "{" << names[int(c.Framing)] << " " << c.ContentLength << (c.AddLength ? " AddLength" : "")
            << (c.DropLength ? " DropLength" : "") << (c.BodyAllowed ? " BodyAllowed" : "")
            << (c.BodyGoes ? " BodyGoes" : "") << (c.CloseAfter ? " CloseAfter" : "") << "}";
}

bool operator==(const FramingChoice& a, const FramingChoice& b) {
  return a.Framing == b.Framing && a.ContentLength == b.ContentLength && a.AddLength == b.AddLength &&
         a.DropLength == b.DropLength && a.BodyAllowed == b.BodyAllowed && a.BodyGoes == b.BodyGoes &&
         a.CloseAfter == b.CloseAfter;
}

namespace {

using F = AnswerFraming;

TEST(ChooseFraming, Table) {
  struct Case {
    const char* Name;
    FramingInput In;
    FramingChoice Want;
  };
  const Case cases[] = {
      {"declared length", {.Declared = 5}, {.Framing = F::Length, .ContentLength = 5}},
      {"trailers: the length gives way to chunks", {.Declared = 5, .Trailers = true},
       {.Framing = F::Chunked, .DropLength = true}},
      {"trailers to HTTP/1.0: the length stays, the trailers cannot go", {.Http11 = false, .Declared = 5, .Trailers = true},
       {.Framing = F::Length, .ContentLength = 5}},
      {"whole body at hand: its length added", {.Finishing = true, .HeldBytes = 7},
       {.Framing = F::Length, .ContentLength = 7, .AddLength = true}},
      {"whole body with trailers: chunks", {.Finishing = true, .HeldBytes = 7, .Trailers = true}, {.Framing = F::Chunked}},
      {"length unknown: chunks", {}, {.Framing = F::Chunked}},
      {"HTTP/1.0 keep-alive, length unknown: until the close", {.Http11 = false},
       {.Framing = F::UntilClose, .CloseAfter = true}},
      {"HTTP/1.0, whole body at hand: keeps the connection", {.Http11 = false, .Finishing = true, .HeldBytes = 3},
       {.Framing = F::Length, .ContentLength = 3, .AddLength = true}},
      {"304 with a length: no body", {.Status = 304, .Declared = 100},
       {.Framing = F::None, .BodyAllowed = false, .BodyGoes = false}},
      {"204: no body", {.Status = 204, .Finishing = true},
       {.Framing = F::None, .BodyAllowed = false, .BodyGoes = false}},
      {"1xx: no body", {.Status = 103}, {.Framing = F::None, .BodyAllowed = false, .BodyGoes = false}},
      {"HEAD with a length: the length GET would get", {.HeadRequest = true, .Declared = 1000},
       {.Framing = F::Length, .ContentLength = 1000, .BodyGoes = false}},
      {"HEAD without a length: none added", {.HeadRequest = true, .Finishing = true},
       {.Framing = F::None, .BodyGoes = false}},
      {"HEAD with trailers", {.HeadRequest = true, .Declared = 5, .Trailers = true},
       {.Framing = F::Length, .ContentLength = 5, .BodyGoes = false}},
      {"the handler asks to close", {.Declared = 5, .ConnectionClose = true},
       {.Framing = F::Length, .ContentLength = 5, .CloseAfter = true}},
      {"the request asks to close", {.KeepAlive = false}, {.Framing = F::Chunked, .CloseAfter = true}},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseFraming(c.In), c.Want) << c.Name;
}

// What of the handler's fields is the server's to decide is taken out.
TEST(TakeFramingFields, Table) {
  struct Case {
    const char* Name;
    HeaderFields Fields;
    std::optional<std::uint64_t> Declared;
    bool Close;
    std::string Left;  // the fields that stay, as "Name: value;"
  };
  const Case cases[] = {
      {"one length", {{"Content-Length", "5"}, {"X", "y"}}, 5, false, "Content-Length: 5;X: y;"},
      {"conflicting lengths: the first stands", {{"Content-Length", "3"}, {"Content-Length", "4"}}, 3, false,
       "Content-Length: 3;"},
      {"unusable lengths go", {{"Content-Length", "abc"}, {"Content-Length", "-1"}, {"Content-Length", ""}},
       std::nullopt, false, ""},
      {"Transfer-Encoding goes", {{"Transfer-Encoding", "chunked"}, {"content-length", "9"}}, 9, false,
       "content-length: 9;"},
      {"Connection: close noted and kept", {{"Connection", "keep-alive, Close"}}, std::nullopt, true,
       "Connection: keep-alive, Close;"},
  };
  for (const auto& c : cases) {
    HeaderFields fields = c.Fields;
    FramingFields got = takeFramingFields(fields);
    EXPECT_EQ(got.Declared, c.Declared) << c.Name;
    EXPECT_EQ(got.ConnectionClose, c.Close) << c.Name;
    std::string left;
    for (const auto& f : fields) left.append(f.Name).append(": ").append(f.Value).append(";");
    EXPECT_EQ(left, c.Left) << c.Name;
  }
}

}  // namespace
}  // namespace tarnwell::proxy
