/*
 * Maps byte values to words and random bytes to a password made of words. A constant table of 256
 * pairs is indexed directly by a byte, so every uint8_t value has an entry and neither function
 * needs a bounds check. pgp_words hands out the pair for a byte the caller supplies, while
 * choose_words draws its own bytes from libsodium and takes one word from each pair, picked by the
 * word's position. The table never changes at run time, so the only set-up is libsodium's, which
 * choose_words sees to before it draws.
 */
#include "wormhole/wordlist.h"

#include <sodium.h>

#include "wormhole/sodium_init.h"

namespace wormhole {
namespace {

// Indexed by byte value: {even word, odd word}.
constexpr WordPair kWords[256] = {
    {"aardvark", "adroitness"},   {"absurd", "adviser"},       {"accrue", "aftermath"},
    {"acme", "aggregate"},        {"adrift", "alkali"},        {"adult", "almighty"},
    {"afflict", "amulet"},        {"ahead", "amusement"},      {"aimless", "antenna"},
    {"algol", "applicant"},       {"allow", "apollo"},         {"alone", "armistice"},
    {"ammo", "article"},          {"ancient", "asteroid"},     {"apple", "atlantic"},
    {"artist", "atmosphere"},     {"assume", "autopsy"},       {"athens", "babylon"},
    {"atlas", "backwater"},       {"aztec", "barbecue"},       {"baboon", "belowground"},
    {"backfield", "bifocals"},    {"backward", "bodyguard"},   {"banjo", "bookseller"},
    {"beaming", "borderline"},    {"bedlamp", "bottomless"},   {"beehive", "bradbury"},
    {"beeswax", "bravado"},       {"befriend", "brazilian"},   {"belfast", "breakaway"},
    {"berserk", "burlington"},    {"billiard", "businessman"}, {"bison", "butterfat"},
    {"blackjack", "camelot"},     {"blockade", "candidate"},   {"blowtorch", "cannonball"},
    {"bluebird", "capricorn"},    {"bombast", "caravan"},      {"bookshelf", "caretaker"},
    {"brackish", "celebrate"},    {"breadline", "cellulose"},  {"breakup", "certify"},
    {"brickyard", "chambermaid"}, {"briefcase", "cherokee"},   {"burbank", "chicago"},
    {"button", "clergyman"},      {"buzzard", "coherence"},    {"cement", "combustion"},
    {"chairlift", "commando"},    {"chatter", "company"},      {"checkup", "component"},
    {"chisel", "concurrent"},     {"choking", "confidence"},   {"chopper", "conformist"},
    {"christmas", "congregate"},  {"clamshell", "consensus"},  {"classic", "consulting"},
    {"classroom", "corporate"},   {"cleanup", "corrosion"},    {"clockwork", "councilman"},
    {"cobra", "crossover"},       {"commence", "crucifix"},    {"concert", "cumbersome"},
    {"cowbell", "customer"},      {"crackdown", "dakota"},     {"cranky", "decadence"},
    {"crowfoot", "december"},     {"crucial", "decimal"},      {"crumpled", "designing"},
    {"crusade", "detector"},      {"cubic", "detergent"},      {"dashboard", "determine"},
    {"deadbolt", "dictator"},     {"deckhand", "dinosaur"},    {"dogsled", "direction"},
    {"dragnet", "disable"},       {"drainage", "disbelief"},   {"dreadful", "disruptive"},
    {"drifter", "distortion"},    {"dropper", "document"},     {"drumbeat", "embezzle"},
    {"drunken", "enchanting"},    {"dupont", "enrollment"},    {"dwelling", "enterprise"},
    {"eating", "equation"},       {"edict", "equipment"},      {"egghead", "escapade"},
    {"eightball", "eskimo"},      {"endorse", "everyday"},     {"endow", "examine"},
    {"enlist", "existence"},      {"erase", "exodus"},         {"escape", "fascinate"},
    {"exceed", "filament"},       {"eyeglass", "finicky"},     {"eyetooth", "forever"},
    {"facial", "fortitude"},      {"fallout", "frequency"},    {"flagpole", "gadgetry"},
    {"flatfoot", "galveston"},    {"flytrap", "getaway"},      {"fracture", "glossary"},
    {"framework", "gossamer"},    {"freedom", "graduate"},     {"frighten", "gravity"},
    {"gazelle", "guitarist"},     {"geiger", "hamburger"},     {"glitter", "hamilton"},
    {"glucose", "handiwork"},     {"goggles", "hazardous"},    {"goldfish", "headwaters"},
    {"gremlin", "hemisphere"},    {"guidance", "hesitate"},    {"hamlet", "hideaway"},
    {"highchair", "holiness"},    {"hockey", "hurricane"},     {"indoors", "hydraulic"},
    {"indulge", "impartial"},     {"inverse", "impetus"},      {"involve", "inception"},
    {"island", "indigo"},         {"jawbone", "inertia"},      {"keyboard", "infancy"},
    {"kickoff", "inferno"},       {"kiwi", "informant"},       {"klaxon", "insincere"},
    {"locale", "insurgent"},      {"lockup", "integrate"},     {"merit", "intention"},
    {"minnow", "inventive"},      {"miser", "istanbul"},       {"mohawk", "jamaica"},
    {"mural", "jupiter"},         {"music", "leprosy"},        {"necklace", "letterhead"},
    {"neptune", "liberty"},       {"newborn", "maritime"},     {"nightbird", "matchmaker"},
    {"oakland", "maverick"},      {"obtuse", "medusa"},        {"offload", "megaton"},
    {"optic", "microscope"},      {"orca", "microwave"},       {"payday", "midsummer"},
    {"peachy", "millionaire"},    {"pheasant", "miracle"},     {"physique", "misnomer"},
    {"playhouse", "molasses"},    {"pluto", "molecule"},       {"preclude", "montana"},
    {"prefer", "monument"},       {"preshrunk", "mosquito"},   {"printer", "narrative"},
    {"prowler", "nebula"},        {"pupil", "newsletter"},     {"puppy", "norwegian"},
    {"python", "october"},        {"quadrant", "ohio"},        {"quiver", "onlooker"},
    {"quota", "opulent"},         {"ragtime", "orlando"},      {"ratchet", "outfielder"},
    {"rebirth", "pacific"},       {"reform", "pandemic"},      {"regain", "pandora"},
    {"reindeer", "paperweight"},  {"rematch", "paragon"},      {"repay", "paragraph"},
    {"retouch", "paramount"},     {"revenge", "passenger"},    {"reward", "pedigree"},
    {"rhythm", "pegasus"},        {"ribcage", "penetrate"},    {"ringbolt", "perceptive"},
    {"robust", "performance"},    {"rocker", "pharmacy"},      {"ruffled", "phonetic"},
    {"sailboat", "photograph"},   {"sawdust", "pioneer"},      {"scallion", "pocketful"},
    {"scenic", "politeness"},     {"scorecard", "positive"},   {"scotland", "potato"},
    {"seabird", "processor"},     {"select", "provincial"},    {"sentence", "proximate"},
    {"shadow", "puberty"},        {"shamrock", "publisher"},   {"showgirl", "pyramid"},
    {"skullcap", "quantity"},     {"skydive", "racketeer"},    {"slingshot", "rebellion"},
    {"slowdown", "recipe"},       {"snapline", "recover"},     {"snapshot", "repellent"},
    {"snowcap", "replica"},       {"snowslide", "reproduce"},  {"solo", "resistor"},
    {"southward", "responsive"},  {"soybean", "retraction"},   {"spaniel", "retrieval"},
    {"spearhead", "retrospect"},  {"spellbind", "revenue"},    {"spheroid", "revival"},
    {"spigot", "revolver"},       {"spindle", "sandalwood"},   {"spyglass", "sardonic"},
    {"stagehand", "saturday"},    {"stagnate", "savagery"},    {"stairway", "scavenger"},
    {"standard", "sensation"},    {"stapler", "sociable"},     {"steamship", "souvenir"},
    {"sterling", "specialist"},   {"stockman", "speculate"},   {"stopwatch", "stethoscope"},
    {"stormy", "stupendous"},     {"sugar", "supportive"},     {"surmount", "surrender"},
    {"suspense", "suspicious"},   {"sweatband", "sympathy"},   {"swelter", "tambourine"},
    {"tactics", "telephone"},     {"talon", "therapist"},      {"tapeworm", "tobacco"},
    {"tempest", "tolerance"},     {"tiger", "tomorrow"},       {"tissue", "torpedo"},
    {"tonic", "tradition"},       {"topmost", "travesty"},     {"tracker", "trombonist"},
    {"transit", "truncated"},     {"trauma", "typewriter"},    {"treadmill", "ultimate"},
    {"trojan", "undaunted"},      {"trouble", "underfoot"},    {"tumor", "unicorn"},
    {"tunnel", "unify"},          {"tycoon", "universe"},      {"uncut", "unravel"},
    {"unearth", "upcoming"},      {"unwind", "vacancy"},       {"uproot", "vagabond"},
    {"upset", "vertigo"},         {"upshot", "virginia"},      {"vapor", "visitor"},
    {"village", "vocalist"},      {"virus", "voyager"},        {"vulcan", "warranty"},
    {"waffle", "waterloo"},       {"wallet", "whimsical"},     {"watchword", "wichita"},
    {"wayside", "wilmington"},    {"willow", "wyoming"},       {"woodlark", "yesteryear"},
    {"zulu", "yucatan"},
};

}  // namespace

// The reference and the string_views inside it point into static storage, so a caller may keep
// them for the life of the program without copying. The order of the rows is the encoding: byte 0
// gives aardvark and adroitness, byte 3 gives acme and aggregate, byte 255 gives zulu and yucatan.
// Inserting, removing or moving a row would change the words of other bytes too, and break
// agreement with any program that uses the standard list.
const WordPair& pgp_words(uint8_t b) { return kWords[b]; }

// Does one table lookup per word, each with a fresh byte, so the draws are independent and the
// same byte may come up twice. Each word carries 8 bits: two words give 256 * 256 = 65,536 equally
// likely passwords, and each further word multiplies that by 256. For example, count 2 with drawn
// bytes 3 and 0 gives "aggregate-aardvark". A count of zero or less skips the loop and returns an
// empty string.
std::string choose_words(int count) {
  // Must stay ahead of the first draw, since libsodium has to be initialised before its other
  // functions are used. Doing it here lets a caller ask for words without any set-up of its own.
  ensure_sodium();
  std::string out;
  for (int i = 0; i < count; ++i) {
    // One byte per word fits the table exactly: its 256 values map one to one onto the 256 rows.
    // No modulo is needed, so no row is likelier than another. A table of another size would need
    // randombytes_uniform to keep that.
    uint8_t b = 0;
    randombytes_buf(&b, 1);
    // The hyphen goes before every word but the first, so the result neither starts nor ends with
    // one. No word in the table contains a hyphen, so splitting the result at hyphens gives back
    // the same words.
    if (i > 0) out += '-';
    // i counts from zero, so the first and third words come from the odd list and the second and
    // fourth from the even one. Byte 0 therefore reads adroitness in first place but aardvark in
    // second. Exchanging the two arms would still compile and yield plausible words, but in the
    // wrong order.
    out += i % 2 == 0 ? kWords[b].odd : kWords[b].even;
  }
  return out;
}

}  // namespace wormhole
