/*
 * Loads the instrument data, passing any failure to fatal_error.
 */
#include "app/core/start_up_data.h"

#include "app/core/fatal.h"

#include <zembrol.h>

zembrol_data* load_start_up_data(const std::string& folder)
{
    // Null after a failure means there is no object to ask for a message.
    zembrol_data* data = nullptr;
    if (zembrol_data_load(folder.c_str(), &data) != ZEMBROL_OK)
        fatal_error(data != nullptr ? zembrol_data_error(data) : "Couldn't allocate memory for the data");
    return data;
}
