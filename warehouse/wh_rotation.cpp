// Daily password rotation of the warehouse logins.
#include "wh_db.h"
