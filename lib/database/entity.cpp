/*
 * Builds entities that hold their parent by shared pointer, so holding the last entity of a chain
 * keeps every ancestor alive; make_entity_chain links one new entity per path element.
 */
#include "database/entity.hpp"

#include <boost/make_shared.hpp>

namespace qv::database {

Entity::Entity(std::string content) : content_(std::move(content)) {}

Entity::Entity(boost::shared_ptr<Entity> parent, std::string content)
    : parent_(std::move(parent)), content_(std::move(content)) {}

// For a node read back from storage, carrying its row id and closure depth; the other constructors
// leave both at 0.
Entity::Entity(std::int64_t row_id, boost::shared_ptr<Entity> parent, std::string content,
               int depth)
    : row_id_(row_id), parent_(std::move(parent)), content_(std::move(content)), depth_(depth) {}

boost::shared_ptr<Entity> make_entity_chain(const std::vector<std::string>& path) {
    boost::shared_ptr<Entity> last;
    for (const std::string& element : path) {
        // The entity built so far becomes the parent, so the first element has no parent: {"a",
        // "b"} returns b, whose parent is a.
        last = boost::make_shared<Entity>(last, element);
    }
    return last;
}

}  // namespace qv::database
