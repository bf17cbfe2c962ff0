#include "package/package_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <string>

#include "support/atomic_file.h"
#include "support/gbk.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrelo {

namespace {

constexpr std::string_view kMarker = "|*|";
constexpr char kEscape = '\x1B';

enum class Quotes { AsTheyAre, Doubled, PairsKept };

// The pieces of a column are walked one after the other: where they join,
// the next piece begins with an ASCII byte that is no trail byte and no
// "*", so no character, marker or quote pair spans a joint and the result
// is that of the joined text.
bool needsQuotes(const PackageField& field)
{
    for (std::size_t i = 0; i < field.count; ++i) {
        if (field.pieces[i].find_first_of(",\"\r\n") != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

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

bool stopsTheWalk(unsigned char c) { return c >= 0x80 || c == '"' || c == '|' || c == kEscape; }

// The first position at or after `pos` whose byte is a double quote, "|",
// the escape byte or a byte of 0x80 and above (which may begin a
// two-byte character); text.size() when there is none. The bytes before it
// are one-byte characters that the walks below copy unchanged.
std::size_t skipPlainBytes(std::string_view text, std::size_t pos)
{
    const char* bytes = text.data();
    const std::size_t size = text.size();
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i bar = _mm_set1_epi8('|');
    const __m128i escape = _mm_set1_epi8(kEscape);
    for (; pos + 16 <= size; pos += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + pos));
        const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, bar)),
                                          _mm_or_si128(_mm_cmpeq_epi8(block, escape), block));
        const int mask = _mm_movemask_epi8(hits);  // the top bit: a match, or a byte of 0x80 and above
        if (mask != 0) {
            return pos + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        }
    }
#endif
    while (pos < size && !stopsTheWalk(static_cast<unsigned char>(bytes[pos]))) {
        ++pos;
    }
    return pos;
}

void appendText(std::string& row, std::string_view text, Quotes quotes)
{
    std::size_t run = 0;  // start of the bytes copied unchanged
    for (std::size_t i = 0; i < text.size();) {
        i = skipPlainBytes(text, i);
        if (i == text.size()) {
            break;
        }
        const std::size_t n = characterLength(text, i);
        if (n == 2) {
            // Two-byte characters come in runs: walk the run here.
            for (i += 2; i + 1 < text.size() && characterLength(text, i) == 2;) {
                i += 2;
            }
            continue;
        }
        const char c = text[i];
        {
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
        ++i;
    }
    row.append(text.substr(run));
}

void appendField(std::string& row, const PackageField& field)
{
    bool quoted = field.kind != PackageColumn::Plain;
    Quotes quotes = field.kind == PackageColumn::Quoted        ? Quotes::Doubled
                    : field.kind == PackageColumn::Description ? Quotes::PairsKept
                                                               : Quotes::AsTheyAre;
    if (field.kind == PackageColumn::Plain && needsQuotes(field)) {
        quoted = true;
        quotes = Quotes::Doubled;
    }
    if (quoted) {
        row.append(kMarker);
    }
    for (std::size_t i = 0; i < field.count; ++i) {
        appendText(row, field.pieces[i], quotes);
    }
    if (quoted) {
        row.append(kMarker);
    }
}

// The row of `fields`, built in one buffer reserved from the fields' sizes:
// a comma and two markers a column, the line end, and room for the escapes
// and doubled quotes that texts seldom hold.
std::string joinRow(const PackageFields& fields)
{
    std::size_t texts = 0;
    for (const PackageField& field : fields) {
        texts += field.size();
    }
    std::string row;
    row.reserve(texts + fields.size() * (1 + 2 * kMarker.size()) + 2 + texts / 64 + 64);
    bool first = true;
    for (const PackageField& field : fields) {
        if (!first) {
            row.push_back(',');
        }
        first = false;
        appendField(row, field);
    }
    row.append("\r\n");
    return row;
}

constexpr PackageColumn P = PackageColumn::Plain;
constexpr PackageColumn Q = PackageColumn::Quoted;
constexpr PackageColumn D = PackageColumn::Description;

}  // namespace

std::size_t PackageField::size() const
{
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        total += pieces[i].size();
    }
    return total;
}

std::string PackageField::text() const
{
    std::string joined;
    joined.reserve(size());
    for (std::size_t i = 0; i < count; ++i) {
        joined.append(pieces[i]);
    }
    return joined;
}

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

PackageFields packageFields(const ItemRecord& r, PackageFormat layout, std::string_view mallItemHost)
{
    if (layout == PackageFormat::Layout4X) {
        return {
            {r.title, Q},                                                    // 1 宝贝名称
            {r.cid, P},                                                      // 2 宝贝类目
            {r.seller_cids, Q},                                              // 3 店铺类目
            {"0", P},                                                        // 4 新旧程度
            {r.location_state, Q},                                           // 5 省
            {r.location_city, Q},                                            // 6 城市
            {"1", Q},                                                        // 7 出售方式
            {r.price, P},                                                    // 8 宝贝价格
            {"0", P},                                                        // 9 加价幅度
            {r.num, P},                                                      // 10 宝贝数量
            {r.valid_thru, P},                                               // 11 有效期
            {r.freight_payer, P},                                            // 12 运费承担
            {r.post_fee, P},                                                 // 13 平邮
            {r.ems_fee, P},                                                  // 14 EMS
            {r.express_fee, P},                                              // 15 快递
            {"", P},                                                         // 16 付款方式
            {"", P},                                                         // 17 支付宝
            {"0", P},                                                        // 18 发票
            {r.has_warranty, P},                                             // 19 保修
            {"1", P},                                                        // 20 自动重发
            {"0", P},                                                        // 21 放入仓库
            {"1", P},                                                        // 22 橱窗推荐
            {r.list_time, Q},                                                // 23 开始时间
            {"", P},                                                         // 24 心情故事
            {r.description, D},                                              // 25 宝贝描述
            {"", P},                                                         // 26 宝贝图片
            {r.cateProps, Q},                                                // 27 宝贝属性
            {"", P},                                                         // 28 团购价
            {"", P},                                                         // 29 最小团购件数
            {"0", P},                                                        // 30 邮费模版ID
            {"0", P},                                                        // 31 会员打折
            {r.modified, Q},                                                 // 32 修改时间
            {r.approve_status, P},                                           // 33 上传状态
            {"", P},                                                         // 34 图片状态
            {"0", P},                                                        // 35 返点比例
            {r.picture, Q},                                                  // 36 新图片
            {"", Q},                                                         // 37 视频
            {r.skuProps, Q},                                                 // 38 销售属性组合
            {r.inputPids, Q},                                                // 39 用户输入ID串
            {r.inputValues, Q},                                              // 40 用户输入名-值对
            {r.outer_id, Q},                                                 // 41 商家编码
            {{r.propAlias, ";"}, Q},                                         // 42 销售属性别名
            {"0", P},                                                        // 43 代充类型
            {r.num_id, Q},                                                   // 44 宝贝编号
            {r.num_id, P},                                                   // 45 数字ID
            {{"http://", mallItemHost, "/item.htm?id=", r.num_id, "&"}, Q},  // 46 宝贝链接
        };
    }
    return {
        {r.title, Q},           // 1 title
        {r.cid, P},             // 2 cid
        {r.seller_cids, Q},     // 3 seller_cids
        {"1", P},               // 4 stuff_status
        {r.location_state, Q},  // 5 location_state
        {r.location_city, Q},   // 6 location_city
        {"1", P},               // 7 item_type
        {r.price, P},           // 8 price
        {"0", P},               // 9 auction_increment
        {r.num, P},             // 10 num
        {r.valid_thru, P},      // 11 valid_thru
        {r.freight_payer, P},   // 12 freight_payer
        {r.post_fee, P},        // 13 post_fee
        {r.ems_fee, P},         // 14 ems_fee
        {r.express_fee, P},     // 15 express_fee
        {"0", P},               // 16 has_invoice
        {r.has_warranty, P},    // 17 has_warranty
        {"1", P},               // 18 approve_status
        {"0", P},               // 19 has_showcase
        {r.list_time, Q},       // 20 list_time
        {r.description, D},     // 21 description
        {r.cateProps, Q},       // 22 cateProps
        {"0", P},               // 23 postage_id
        {"0", P},               // 24 has_discount
        {r.modified, Q},        // 25 modified
        {r.approve_status, P},  // 26 upload_fail_msg
        {"", P},                // 27 picture_status
        {"0", P},               // 28 auction_point
        {r.picture, Q},         // 29 picture
        {"", Q},                // 30 video
        {r.skuProps, Q},        // 31 skuProps
        {r.inputPids, Q},       // 32 inputPids
        {r.inputValues, Q},     // 33 inputValues
        {r.outer_id, Q},        // 34 outer_id
        {r.propAlias, Q},       // 35 propAlias
        {"0", P},               // 36 auto_fill
        {r.num_id, P},          // 37 num_id
        {"0", P},               // 38 local_cid
        {"2", P},               // 39 navigation_type
        {"", P},                // 40 user_name
        {"1", P},               // 41 syncStatus
        {"0", P},               // 42 is_lighting_consigment
        {"0", P},               // 43 is_xinpin
        {r.foodparame, P},      // 44 foodparame
        {r.features, Q},        // 45 features
        {r.item_size, P},       // 46 item_size
        {r.item_weight, P},     // 47 item_weight
        {r.wireless_desc, D},   // 48 wireless_desc
    };
}

std::string formatPackageRow(const ItemRecord& record, PackageFormat layout, std::string_view mallItemHost)
{
    return joinRow(packageFields(record, layout, mallItemHost));
}

namespace {

// Appends `rows` to `out` with markers turned into double quotes and
// escapes removed. Rows end with CR LF, so rows converted one by one give
// the same bytes as all of them at once.
void appendFileForm(std::string& out, std::string_view rows)
{
    std::size_t run = 0;  // start of the bytes copied unchanged
    for (std::size_t i = 0; i < rows.size();) {
        i = skipPlainBytes(rows, i);
        if (i == rows.size()) {
            break;
        }
        if (rows[i] == kEscape && i + 1 < rows.size()) {
            out.append(rows.substr(run, i - run));
            out.push_back(rows[i + 1]);
            i += 2;
            run = i;
        } else if (rows[i] == '|' && rows.substr(i, kMarker.size()) == kMarker) {
            out.append(rows.substr(run, i - run));
            out.push_back('"');
            i += kMarker.size();
            run = i;
        } else if (characterLength(rows, i) == 1) {
            ++i;
        } else {
            // Two-byte characters come in runs: walk the run here.
            do {
                i += 2;
            } while (i < rows.size() && characterLength(rows, i) == 2);
        }
    }
    out.append(rows.substr(run));
}

}  // namespace

std::string packageFileText(PackageFormat layout, std::string_view rows)
{
    std::string text = packageHeader(layout);
    text.reserve(text.size() + rows.size());
    appendFileForm(text, rows);
    return text;
}

bool writePackageFile(PackageFormat layout, std::string_view rows, std::string_view packagePath)
{
    if (packagePath.empty()) {
        return false;
    }
    return replaceFileAtomically(std::filesystem::path(packagePath), packageFileText(layout, rows));
}

PackageWriter::PackageWriter(PackageFormat layout, std::string packagePath)
    : layout_(layout), packagePath_(std::move(packagePath))
{
}

PackageWriter::~PackageWriter() { discard(); }

void PackageWriter::addRow(std::string_view row)
{
    converted_.clear();
    appendFileForm(converted_, row);
    writeRow(converted_);
    ++rowCount_;
}

void PackageWriter::addRowAt(int position, std::string_view row)
{
    ++rowCount_;
    if (position != nextPlace_) {
        std::string fileForm;
        appendFileForm(fileForm, row);
        waiting_[position] = std::move(fileForm);
        return;
    }
    converted_.clear();
    appendFileForm(converted_, row);
    writeRow(converted_);
    ++nextPlace_;
    writeWaitingRows();
}

void PackageWriter::passOver(int position)
{
    if (position == nextPlace_) {
        ++nextPlace_;
        writeWaitingRows();
    } else if (position > nextPlace_) {
        waiting_.emplace(position, std::nullopt);
    }
}

void PackageWriter::writeWaitingRows()
{
    auto it = waiting_.begin();
    while (it != waiting_.end() && it->first <= nextPlace_) {
        if (it->second) {
            writeRow(*it->second);
        }
        nextPlace_ = std::max(nextPlace_, it->first + 1);
        it = waiting_.erase(it);
    }
}

void PackageWriter::writeRow(std::string_view fileForm)
{
    if (!started_) {
        started_ = true;
        if (!packagePath_.empty()) {
            file_ = std::make_unique<ReplacementFile>();
            if (!file_->open(std::filesystem::path(packagePath_))) {
                file_.reset();
            }
        }
        inMemory_ = !file_;
        appendFileBytes(packageHeader(layout_));
    }
    appendFileBytes(fileForm);
}

void PackageWriter::appendFileBytes(std::string_view bytes)
{
    if (!inMemory_) {
        if (file_->append(bytes)) {
            return;
        }
        // The rows written whole so far move to memory; the file is tried
        // again, whole, at commit.
        if (!file_->readBack(held_) && lostError_ == 0) {
            lostError_ = errno != 0 ? errno : EIO;
        }
        file_.reset();
        inMemory_ = true;
    }
    held_.append(bytes);
}

bool PackageWriter::commit()
{
    if (packagePath_.empty()) {
        discard();
        return false;
    }
    // Rows that waited for places never reached follow in their order.
    for (const auto& [place, fileForm] : waiting_) {
        if (fileForm) {
            writeRow(*fileForm);
        }
    }
    waiting_.clear();
    bool written = false;
    if (lostError_ != 0) {
        errno = lostError_;
    } else if (inMemory_ || !file_) {
        written =
            replaceFileAtomically(std::filesystem::path(packagePath_), rowCount_ == 0 ? packageHeader(layout_) : held_);
    } else {
        written = file_->commit();
    }
    const int error = errno;
    discard();
    errno = error;
    return written;
}

void PackageWriter::discard()
{
    const int error = errno;
    file_.reset();
    inMemory_ = false;
    lostError_ = 0;
    std::string().swap(held_);
    std::string().swap(converted_);
    rowCount_ = 0;
    started_ = false;
    nextPlace_ = 0;
    waiting_.clear();
    errno = error;
}

}  // namespace kestrelo
