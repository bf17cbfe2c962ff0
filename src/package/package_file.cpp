#include "package/package_file.h"

#include <filesystem>
#include <string>

#include "support/atomic_file.h"
#include "support/gbk.h"

namespace kestrelo {

namespace {

constexpr std::string_view kMarker = "|*|";
constexpr char kEscape = '\x1B';

enum class Column {
    Plain,        // unquoted; quoted as CSV does when its text needs it
    Quoted,       // between markers; double quotes doubled
    Description,  // between markers; double quotes already stand as CSV pairs, lone ones are doubled
};

enum class Quotes { AsTheyAre, Doubled, PairsKept };

struct Field {
    std::string_view text;
    Column kind;
};

bool isTrailByte(unsigned char c) { return c >= 0x40 && c <= 0xFE && c != 0x7F; }

// Length of the character at pos as rows and texts are walked here: a lead
// byte forms a character only with a valid trail byte after it.
std::size_t characterLength(std::string_view text, std::size_t pos)
{
    if (isGbkLeadByte(static_cast<unsigned char>(text[pos])) && pos + 1 < text.size() &&
        isTrailByte(static_cast<unsigned char>(text[pos + 1]))) {
        return 2;
    }
    return 1;
}

void appendText(std::string& row, std::string_view text, Quotes quotes)
{
    std::size_t run = 0;  // start of the bytes copied unchanged
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = characterLength(text, i);
        const char c = text[i];
        if (n == 1) {
            if (c == '"' && quotes == Quotes::PairsKept && i + 1 < text.size() && text[i + 1] == '"') {
                i += 2;  // a CSV pair, copied as it stands
                continue;
            }
            // A lone lead byte must not pair with what follows it in the row,
            // and "|*" must not form a marker.
            const bool escape = isGbkLeadByte(static_cast<unsigned char>(c)) || c == kEscape ||
                                (c == '|' && i + 1 < text.size() && text[i + 1] == '*');
            const bool doubled = c == '"' && quotes != Quotes::AsTheyAre;
            if (escape || doubled) {
                row.append(text.substr(run, i - run));
                row.push_back(escape ? kEscape : '"');
                row.push_back(c);
                run = i + 1;
            }
        }
        i += n;
    }
    row.append(text.substr(run));
}

void appendField(std::string& row, const Field& field)
{
    bool quoted = field.kind != Column::Plain;
    Quotes quotes = field.kind == Column::Quoted        ? Quotes::Doubled
                    : field.kind == Column::Description ? Quotes::PairsKept
                                                        : Quotes::AsTheyAre;
    if (field.kind == Column::Plain && field.text.find_first_of(",\"\r\n") != std::string_view::npos) {
        quoted = true;
        quotes = Quotes::Doubled;
    }
    if (quoted) {
        row.append(kMarker);
    }
    appendText(row, field.text, quotes);
    if (quoted) {
        row.append(kMarker);
    }
}

std::string joinRow(std::initializer_list<Field> fields)
{
    std::string row;
    bool first = true;
    for (const Field& field : fields) {
        if (!first) {
            row.push_back(',');
        }
        first = false;
        appendField(row, field);
    }
    row.append("\r\n");
    return row;
}

constexpr Column P = Column::Plain;
constexpr Column Q = Column::Quoted;
constexpr Column D = Column::Description;

}  // namespace

std::string packageHeader(PackageFormat layout)
{
    if (layout == PackageFormat::Layout4X) {
        return "宝贝名称,宝贝类目,店铺类目,新旧程度,省,城市,出售方式,宝贝价格,加价幅度,宝贝数量,有效期,运费承担,平邮,"
               "EMS,快递,付款方式,支付宝,发票,保修,自动重发,放入仓库,橱窗推荐,开始时间,心情故事,宝贝描述,宝贝图片,"
               "宝贝属性,团购价,最小团购件数,邮费模版ID,会员打折,修改时间,上传状态,图片状态,返点比例,新图片,视频,"
               "销售属性组合,用户输入ID串,用户输入名-值对,商家编码,销售属性别名,代充类型,宝贝编号,数字ID,宝贝链接 \r\n";
    }
    return "version 1.00" + std::string(47, ',') +
           "\r\n"
           "title,cid,seller_cids,stuff_status,location_state,location_city,item_type,price,auction_increment,num,"
           "valid_thru,freight_payer,post_fee,ems_fee,express_fee,has_invoice,has_warranty,approve_status,"
           "has_showcase,list_time,description,cateProps,postage_id,has_discount,modified,upload_fail_msg,"
           "picture_status,auction_point,picture,video,skuProps,inputPids,inputValues,outer_id,propAlias,auto_fill,"
           "num_id,local_cid,navigation_type,user_name,syncStatus,is_lighting_consigment,is_xinpin,foodparame,"
           "features,item_size,item_weight,wireless_desc\r\n"
           "宝贝名称,宝贝类目,店铺类目,新旧程度,省,城市,出售方式,宝贝价格,加价幅度,宝贝数量,有效期,运费承担,平邮,EMS,"
           "快递,发票,保修,放入仓库,橱窗推荐,开始时间,宝贝描述,宝贝属性,邮费模版ID,会员打折,修改时间,上传状态,"
           "图片状态,返点比例,新图片,视频,销售属性组合,用户输入ID串,用户输入名-值对,商家编码,销售属性别名,代充类型,"
           "数字ID,本地ID,宝贝分类,账户名称,宝贝状态,闪电发货,新品,食品专项,尺码库,物流体积,物流重量,无线详情\r\n";
}

std::string formatPackageRow(const ItemRecord& r, PackageFormat layout, std::string_view mallItemHost)
{
    if (layout == PackageFormat::Layout4X) {
        const std::string alias = r.propAlias + ";";
        const std::string link = "http://" + std::string(mallItemHost) + "/item.htm?id=" + r.num_id + "&";
        return joinRow({
            {r.title, Q},          // 1 宝贝名称
            {r.cid, P},            // 2 宝贝类目
            {r.seller_cids, Q},    // 3 店铺类目
            {"0", P},              // 4 新旧程度
            {r.location_state, Q}, // 5 省
            {r.location_city, Q},  // 6 城市
            {"1", Q},              // 7 出售方式
            {r.price, P},          // 8 宝贝价格
            {"0", P},              // 9 加价幅度
            {r.num, P},            // 10 宝贝数量
            {r.valid_thru, P},     // 11 有效期
            {r.freight_payer, P},  // 12 运费承担
            {r.post_fee, P},       // 13 平邮
            {r.ems_fee, P},        // 14 EMS
            {r.express_fee, P},    // 15 快递
            {"", P},               // 16 付款方式
            {"", P},               // 17 支付宝
            {"0", P},              // 18 发票
            {r.has_warranty, P},   // 19 保修
            {"1", P},              // 20 自动重发
            {"0", P},              // 21 放入仓库
            {"1", P},              // 22 橱窗推荐
            {r.list_time, Q},      // 23 开始时间
            {"", P},               // 24 心情故事
            {r.description, D},    // 25 宝贝描述
            {"", P},               // 26 宝贝图片
            {r.cateProps, Q},      // 27 宝贝属性
            {"", P},               // 28 团购价
            {"", P},               // 29 最小团购件数
            {"0", P},              // 30 邮费模版ID
            {"0", P},              // 31 会员打折
            {r.modified, Q},       // 32 修改时间
            {r.approve_status, P}, // 33 上传状态
            {"", P},               // 34 图片状态
            {"0", P},              // 35 返点比例
            {r.picture, Q},        // 36 新图片
            {"", Q},               // 37 视频
            {r.skuProps, Q},       // 38 销售属性组合
            {r.inputPids, Q},      // 39 用户输入ID串
            {r.inputValues, Q},    // 40 用户输入名-值对
            {r.outer_id, Q},       // 41 商家编码
            {alias, Q},            // 42 销售属性别名
            {"0", P},              // 43 代充类型
            {r.num_id, Q},         // 44 宝贝编号
            {r.num_id, P},         // 45 数字ID
            {link, Q},             // 46 宝贝链接
        });
    }
    return joinRow({
        {r.title, Q},            // 1 title
        {r.cid, P},              // 2 cid
        {r.seller_cids, Q},      // 3 seller_cids
        {"1", P},                // 4 stuff_status
        {r.location_state, Q},   // 5 location_state
        {r.location_city, Q},    // 6 location_city
        {"1", P},                // 7 item_type
        {r.price, P},            // 8 price
        {"0", P},                // 9 auction_increment
        {r.num, P},              // 10 num
        {r.valid_thru, P},       // 11 valid_thru
        {r.freight_payer, P},    // 12 freight_payer
        {r.post_fee, P},         // 13 post_fee
        {r.ems_fee, P},          // 14 ems_fee
        {r.express_fee, P},      // 15 express_fee
        {"0", P},                // 16 has_invoice
        {r.has_warranty, P},     // 17 has_warranty
        {"1", P},                // 18 approve_status
        {"0", P},                // 19 has_showcase
        {r.list_time, Q},        // 20 list_time
        {r.description, D},      // 21 description
        {r.cateProps, Q},        // 22 cateProps
        {"0", P},                // 23 postage_id
        {"0", P},                // 24 has_discount
        {r.modified, Q},         // 25 modified
        {r.approve_status, P},   // 26 upload_fail_msg
        {"", P},                 // 27 picture_status
        {"0", P},                // 28 auction_point
        {r.picture, Q},          // 29 picture
        {"", Q},                 // 30 video
        {r.skuProps, Q},         // 31 skuProps
        {r.inputPids, Q},        // 32 inputPids
        {r.inputValues, Q},      // 33 inputValues
        {r.outer_id, Q},         // 34 outer_id
        {r.propAlias, Q},        // 35 propAlias
        {"0", P},                // 36 auto_fill
        {r.num_id, P},           // 37 num_id
        {"0", P},                // 38 local_cid
        {"2", P},                // 39 navigation_type
        {"", P},                 // 40 user_name
        {"1", P},                // 41 syncStatus
        {"0", P},                // 42 is_lighting_consigment
        {"0", P},                // 43 is_xinpin
        {r.foodparame, P},       // 44 foodparame
        {r.features, Q},         // 45 features
        {r.item_size, P},        // 46 item_size
        {r.item_weight, P},      // 47 item_weight
        {r.wireless_desc, D},    // 48 wireless_desc
    });
}

std::string packageFileText(PackageFormat layout, std::string_view rows)
{
    std::string text = packageHeader(layout);
    text.reserve(text.size() + rows.size());
    std::size_t run = 0;  // start of the bytes copied unchanged
    for (std::size_t i = 0; i < rows.size();) {
        if (rows[i] == kEscape && i + 1 < rows.size()) {
            text.append(rows.substr(run, i - run));
            text.push_back(rows[i + 1]);
            i += 2;
            run = i;
        } else if (rows[i] == '|' && rows.substr(i, kMarker.size()) == kMarker) {
            text.append(rows.substr(run, i - run));
            text.push_back('"');
            i += kMarker.size();
            run = i;
        } else {
            i += characterLength(rows, i);
        }
    }
    text.append(rows.substr(run));
    return text;
}

bool writePackageFile(PackageFormat layout, std::string_view rows, std::string_view packagePath)
{
    if (packagePath.empty()) {
        return false;
    }
    return replaceFileAtomically(std::filesystem::path(gbkToUtf8(packagePath)), packageFileText(layout, rows));
}

}  // namespace kestrelo
