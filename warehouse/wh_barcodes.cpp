// Barcode cleanup on the warehouse databases.
#include "wh_db.h"
