#include <gtest/gtest.h>

#include <string>

#include "kivo/text/format.hpp"
#include "kivo/text/format_comments.hpp"

using namespace kivo;

TEST(FormatterComments, Smoke) {
  const char* docs[] = {"# top\n\nb 1\n# about a\na 2\n", "server\n  port 80\n  # about host\n  host x\n  # tail\nz 1\n"};
  for (const char* d : docs) {
    std::string once = format_document_keeping_comments(d);
    std::printf("----\n%s", once.c_str());
  }
}
