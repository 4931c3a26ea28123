// The X client script for RSS-Bridge (app/companion/twitter_client.php), as
// embedded at build time with the build's API values already in it; its
// five %%…%% placeholders are left for the installation to fill.
#pragma once

#include <string_view>

namespace app_companion {

std::string_view x_client_template();

}  // namespace app_companion
