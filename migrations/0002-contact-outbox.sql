-- The contact outbox: every contact e-mail the service has promised to
-- deliver, kept until a mail server accepted it (state 'sent') or its retry
-- window closed (state 'failed'). Rows are claimed by one instance at a time
-- (claimToken, claimedUntil); finished rows are removed after seven days.
-- Times are integer Unix seconds. Safe to apply again: it only creates what
-- is missing.

SET NAMES utf8mb4;

CREATE TABLE IF NOT EXISTS aiChatBotContactOutbox (
  aiChatBotContactOutboxId BIGINT NOT NULL AUTO_INCREMENT,
  chatBotId BIGINT NOT NULL DEFAULT 0,
  chatId VARCHAR(255) NOT NULL DEFAULT '',
  messageId VARCHAR(255) NOT NULL,
  recipient TEXT NOT NULL,
  subject TEXT NOT NULL,
  body MEDIUMTEXT NOT NULL,
  state VARCHAR(16) NOT NULL DEFAULT 'pending',
  attempts INT NOT NULL DEFAULT 0,
  created BIGINT NOT NULL,
  updated BIGINT NOT NULL,
  nextAttempt BIGINT NOT NULL,
  expires BIGINT NOT NULL,
  claimToken VARCHAR(64) NULL,
  claimedUntil BIGINT NOT NULL DEFAULT 0,
  sentAt BIGINT NULL,
  lastError TEXT NULL,
  PRIMARY KEY (aiChatBotContactOutboxId),
  KEY idx_aiChatBotContactOutbox_due (state, nextAttempt),
  KEY idx_aiChatBotContactOutbox_claim (claimToken)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
