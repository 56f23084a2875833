#pragma once
// A node of the hierarchical data store: its text and its parent chain.

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace qv::database {

class Entity {
public:
    explicit Entity(std::string content);
    Entity(boost::shared_ptr<Entity> parent, std::string content);
    Entity(std::int64_t row_id, boost::shared_ptr<Entity> parent, std::string content, int depth);

    std::string GetContent() const { return content_; }
    void SetContent(const std::string& content) { content_ = content; }
    // 0 for a node not stored yet.
    std::int64_t GetId() const { return row_id_; }
    const boost::shared_ptr<Entity>& GetParent() const { return parent_; }
    // The closure depth of the row a read built the entity from; carried, never interpreted.
    int GetDepth() const { return depth_; }

private:
    std::int64_t row_id_ = 0;
    boost::shared_ptr<Entity> parent_;
    std::string content_;
    int depth_ = 0;
};

// One new entity per element, each the parent of the next; the last one, or null
// for an empty path.
boost::shared_ptr<Entity> make_entity_chain(const std::vector<std::string>& path);

}  // namespace qv::database
