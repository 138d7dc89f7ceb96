// Pages know no database: this include must not compile in the pages module.
#include "db/database.hpp"
