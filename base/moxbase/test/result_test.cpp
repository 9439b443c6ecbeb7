// Result codes have names, and trace lines can show them.
#include <gtest/gtest.h>

#include <string>

#include "moxbase/moxbase.h"

// The table pairs codes with the exact spelling of their names. Its last two rows, 10010 and -1,
// have no name of their own and must give the common fallback text, not a null pointer.
TEST(ResultCodes, EveryCodeHasItsNameAndTracesShowNumberAndName) {
  const struct {
    long rv;
    const char* name;
  } cases[] = {
      {CYM_OK, "CYM_OK"},
      {CYM_ERROR_FAILURE, "CYM_ERROR_FAILURE"},
      {CYM_ERROR_NOT_INITIALIZED, "CYM_ERROR_NOT_INITIALIZED"},
      {CYM_ERROR_ALREADY_INITIALIZED, "CYM_ERROR_ALREADY_INITIALIZED"},
      {CYM_ERROR_NOT_SUPPORTED, "CYM_ERROR_NOT_SUPPORTED"},
      {CYM_ERROR_NOT_FOUND, "CYM_ERROR_NOT_FOUND"},
      {CYM_ERROR_STREAM, "CYM_ERROR_STREAM"},
      {CYM_ERROR_OUT_OF_MEMORY, "CYM_ERROR_OUT_OF_MEMORY"},
      {CYM_ERROR_INVALID_ARG, "CYM_ERROR_INVALID_ARG"},
      {CYM_ERROR_STOPPING, "CYM_ERROR_STOPPING"},
      {CYM_ERROR_NAME_NOT_FOUND, "CYM_ERROR_NAME_NOT_FOUND"},
      {CYM_ERROR_FOUND, "CYM_ERROR_FOUND"},
      {CYM_ERROR_PARTIAL_DATA, "CYM_ERROR_PARTIAL_DATA"},
      {CYM_ERROR_NETWORK_SOCKET_ERROR, "CYM_ERROR_NETWORK_SOCKET_ERROR"},
      {CYM_ERROR_NETWORK_CONNECT_ERROR, "CYM_ERROR_NETWORK_CONNECT_ERROR"},
      {CYM_ERROR_NETWORK_CONNECT_TIMEOUT, "CYM_ERROR_NETWORK_CONNECT_TIMEOUT"},
      {10010, "CYM_UNKNOWN_RESULT"},
      {-1, "CYM_UNKNOWN_RESULT"},
  };
  // The number is streamed so that a failing row can be identified, and EXPECT lets the remaining
  // rows run.
  for (const auto& c : cases) EXPECT_STREQ(c.name, CYMResultToString(c.rv)) << c.rv;
  // The numbers peers and stored files know stay as they are.
  EXPECT_EQ(10001, CYM_ERROR_FAILURE);
  EXPECT_EQ(10013, CYM_ERROR_PARTIAL_DATA);
  EXPECT_EQ(20006, CYM_ERROR_NETWORK_CONNECT_TIMEOUT);

  CYMTextFormatter line;
  // The wrapper makes the formatter write the number followed by the name in parentheses, so 10008
  // is readable in a trace without a lookup.
  line << "rv=" << CYMResultText(CYM_ERROR_INVALID_ARG);
  EXPECT_EQ(std::string("rv=10008 (CYM_ERROR_INVALID_ARG)"), line.c_str());
}
