#pragma once
// The employee row the login reads, named and fielded as ZARVODB.dbo.EMPLOYEE.
#include <boost/describe.hpp>

#include <string>

namespace zarvo::auth {

struct Employee {
  std::string EMP_ID, US_NAME, BARCODE, US_PASSWD, TNAME, FNAME, LNAME, NICK;
};
BOOST_DESCRIBE_STRUCT(Employee, (), (EMP_ID, US_NAME, BARCODE, US_PASSWD, TNAME, FNAME, LNAME, NICK))

}  // namespace zarvo::auth
