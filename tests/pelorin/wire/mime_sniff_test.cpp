#include "pelorin/wire/mime_sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace molvex::pelorin {
namespace {

std::string bytes(const char* s, size_t n) { return std::string(s, n); }

TEST(MimeSniff, UnknownTypeRules) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"  \n<!doctype html><p>x", "text/html"},
      {"<HTML>", "text/html"},
      {"<html", "text/plain"},  // no tag-terminating byte
      {"<p class=x>", "text/html"},
      {"<pre>", "text/plain"},
      {"<!-- x -->", "text/html"},
      {"<?xml version=\"1.0\"?>", "text/xml"},
      {"%PDF-1.7\n%\xe2\xe3", "application/pdf"},
      {" %PDF-1.7", "text/plain"},  // no leading white space for PDF
      {"%!PS-Adobe-3.0", "application/postscript"},
      {bytes("\xEF\xBB\xBFtext", 7), "text/plain"},
      {bytes("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16), "image/png"},
      {bytes("\xFF\xD8\xFF\xE0\0\x10JFIF", 10), "image/jpeg"},
      {"GIF89a....", "image/gif"},
      {bytes("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {bytes("RIFF\x10\0\0\0WAVEfmt ", 16), "audio/wave"},
      {"ID3\x04", "audio/mpeg"},
      {bytes("\0\0\0\x18"
             "ftypmp42\0\0\0\0mp42isom",
             24),
       "video/mp4"},
      {bytes("\0\0\0\x18"
             "ftypisom\0\0\0\0isommp41",
             24),
       "video/mp4"},
      {bytes("\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm", 16), "video/webm"},
      {bytes("\x1F\x8B\x08\0\0\0\0\0", 8), "application/x-gzip"},
      {bytes("PK\x03\x04\x14\0", 6), "application/zip"},
      {bytes("Rar \x1A\x07\0", 7), "application/x-rar-compressed"},
      {"обычный текст", "text/plain"},
      {bytes("text\0with nul", 13), "application/octet-stream"},
      {bytes("\x01\x02\x03", 3), "application/octet-stream"},
      {"", "text/plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffUnknownMimeType(c.in), c.want) << c.in;
}

TEST(MimeSniff, ScriptableOnlyWhenAsked) {
  EXPECT_EQ(sniffUnknownMimeType("<html>", false), "text/plain");
  EXPECT_EQ(sniffUnknownMimeType("%PDF-1.4", false), "text/plain");
}

TEST(MimeSniff, OnlyTheResourceHeaderCounts) {
  std::string late(kSniffLength, 'a');
  late.push_back('\0');
  EXPECT_EQ(sniffUnknownMimeType(late), "text/plain");
}

TEST(MimeSniff, MediaTypeEssence) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"application/json", "application/json"},
      {"Application/JSON; charset=UTF-8", "application/json"},
      {"  text/html ;charset=\"utf-8\"  ", "text/html"},
      {"text/plain;", "text/plain"},
      {"application/problem+json", "application/problem+json"},
      {"text", ""},
      {"/json", ""},
      {"text/", ""},
      {"text/html; charset", ""},
      {"text/html; charset=\"open", ""},
      {"te xt/html", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mediaTypeEssence(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace molvex::pelorin
