// What the pages module may see: its own headers and those of the modules it links.
#include "auth/staff.hpp"
#include "pages/page_data.hpp"
#include "tmpl/template.hpp"
