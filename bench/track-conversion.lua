-- wrk script for bench/track-conversion: POSTs conversion reports for chats
-- bench-conv-1 .. bench-conv-CHATS (env, default 1000) with a random type,
-- as conversion_db_ceiling does.
local types = {"phone_number_clicks", "whatsapp_number_clicks", "email_address_clicks",
               "booking_button_clicks", "form_submit"}
local chats = tonumber(os.getenv("CHATS") or "1000")

function init(args)
  math.randomseed(os.time() + tonumber(tostring({}):sub(8), 16) % 100000)
end

function request()
  local body = string.format('{"chatId":"bench-conv-%d","conversionType":"%s"}',
                             math.random(1, chats), types[math.random(1, #types)])
  return wrk.format("POST", "/api/ai-chat/track-conversion",
                    {["Content-Type"] = "application/json"}, body)
end
