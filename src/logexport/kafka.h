// Destination type "kafka": every event of a batch produced as one record
// (key: the event id, empty when it has none; value: the event's JSON form)
// to one topic, through librdkafka. Each delivery makes its own producer,
// waits for every record's outcome within the job's context, and purges and
// destroys the producer on every path. Every broker connection, brokers
// learnt from metadata included, passes the egress guard's dial-time check
// in our connect callback.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "logexport/event.h"
#include "logexport/sender.h"

namespace wendrel::logexport {

// Reads "brokers" and "topic" (required), "tls", "ca_cert", "sasl",
// "username" and the secret "password". Opens no connection.
base::Result<std::unique_ptr<Sender>> newKafkaSender(std::string_view type, const Settings& values,
                                                     const Settings& secrets, const Options& opts);

// The broker list split at commas, blanks, tabs and line ends, empty pieces dropped.
std::vector<std::string> splitKafkaBrokers(std::string_view s);

// A SASL mechanism with its credentials.
struct kafkaMechanism {
  std::string name;  // "PLAIN", "SCRAM-SHA-256" or "SCRAM-SHA-512", as librdkafka names them
  std::string user;
  std::string password;
};

// The mechanism named by a "sasl" setting ("", "none": no SASL; "plain",
// "scram-sha-256", "scram-sha-512"); any other name is a tenantError.
base::Result<std::optional<kafkaMechanism>> kafkaSASL(std::string_view mechanism, std::string_view user,
                                                      std::string_view password);

// One record to produce.
struct kafkaRecord {
  std::string topic;
  std::string key;
  std::string value;
};
base::Result<std::vector<kafkaRecord>> kafkaRecords(std::span<const Event> events, std::string_view topic);

}  // namespace wendrel::logexport
