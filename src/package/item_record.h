// One item's package row as texts (the layouts are in config/package_format.h).
#pragma once

#include <string>

#include "config/package_format.h"

namespace kestrelo {

// All fields are GBK text; an absent value is the empty text. Names follow
// the 5.X column names. Record assembly fills the basic fields, the
// description handling the two descriptions, the picture download the
// picture column.
struct ItemRecord {
    std::string title;        // cleaned; an empty title means the item yields no row
    int missingPictures = 0;  // main and property pictures left out as unusable
    std::string cid;
    std::string seller_cids;
    std::string location_state;
    std::string location_city;
    std::string price;  // adjusted when price adjustment is on
    std::string num;
    std::string valid_thru;
    std::string freight_payer;  // "0", "1", "2" or the service's text
    std::string post_fee;
    std::string ems_fee;
    std::string express_fee;
    std::string has_warranty;    // "1" or "0"
    std::string approve_status;  // "100", "200" or the service's text
    std::string list_time;
    std::string modified;
    std::string cateProps;
    std::string skuProps;
    std::string inputPids;
    std::string inputValues;
    std::string outer_id;
    std::string propAlias;  // aliases followed by ";"
    std::string num_id;     // the item id exactly as the item list holds it
    std::string foodparame;
    std::string features;
    std::string item_size;
    std::string item_weight;
    std::string description;
    std::string wireless_desc;
    std::string picture;
};

}  // namespace kestrelo
