#include "app/core/start_up_data.h"

#include "app/core/fatal.h"
#include "engine/engine.h"

void load_start_up_data(InstrumentData& data, const std::string& folder)
{
    const Result loaded = load_instrument_data(data, folder);
    if (!loaded.ok)
        fatal_error(loaded.message.c_str());
}
