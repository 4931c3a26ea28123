<?php

/*
 * X client for RSS-Bridge's TwitterBridge, installed by Tessaloom in place of
 * the bridge's own lib/TwitterClient.php.
 *
 * The %%…%% values are filled in once, at install time, each escaped for the
 * single-quoted literal it stands in. The query ids follow X's web client;
 * when they go stale, a new deployment fetches current ones.
 *
 * In some networks the X API host name is tampered with at the DNS level
 * while its address is reachable; the deployment may therefore pin the host
 * to an address it probed, through the container's hosts file.
 */
class TwitterClient
{
    private const API_HOST = '@TL_X_API_HOST@';
    private const BEARER_TOKEN = '@TL_X_BEARER_TOKEN@';
    private const CONSUMER_KEY = '@TL_X_CONSUMER_KEY@';
    private const CONSUMER_SECRET = '@TL_X_CONSUMER_SECRET@';
    private const OAUTH_REALM = '@TL_X_OAUTH_REALM@';

    private const UBSN_ID = '%%UBSN_ID%%';
    private const USERTWEETS_ID = '%%USERTWEETS_ID%%';
    private const PROXY = '%%VELTHORN_PROXY%%';
    private const AUTH_TOKEN = '%%X_AUTH_TOKEN%%';
    private const CT0 = '%%X_CT0%%';

    private const LIST_BY_SLUG_ID = '-kmqNvm5Y-cVrfvBy6docg';
    private const LIST_TIMELINE_ID = 'BbGLL1ZfMibdFNWlk7a0Pw';

    // Sent with every feed made in logged-in mode: the program's login check
    // requires it, so a bridge still in guest mode cannot pass for logged in.
    public const MODE_HEADER = 'X-Tessaloom-X-Mode';

    private const USER_TWEETS_FEATURES = [
        'rweb_tipjar_consumption_enabled' => true,
        'responsive_web_graphql_exclude_directive_enabled' => true,
        'verified_phone_label_enabled' => false,
        'creator_subscriptions_tweet_preview_api_enabled' => true,
        'responsive_web_graphql_timeline_navigation_enabled' => true,
        'responsive_web_graphql_skip_user_profile_image_extensions_enabled' => false,
        'communities_web_enable_tweet_community_results_fetch' => true,
        'c9s_tweet_anatomy_moderator_badge_enabled' => true,
        'articles_preview_enabled' => true,
        'responsive_web_edit_tweet_api_enabled' => true,
        'graphql_is_translatable_rweb_tweet_is_translatable_enabled' => true,
        'view_counts_everywhere_api_enabled' => true,
        'longform_notetweets_consumption_enabled' => true,
        'responsive_web_twitter_article_tweet_consumption_enabled' => true,
        'tweet_awards_web_tipping_enabled' => false,
        'creator_subscriptions_quote_tweet_preview_enabled' => false,
        'freedom_of_speech_not_reach_fetch_enabled' => true,
        'standardized_nudges_misinfo' => true,
        'tweet_with_visibility_results_prefer_gql_limited_actions_policy_enabled' => true,
        'rweb_video_timestamps_enabled' => true,
        'longform_notetweets_rich_text_read_enabled' => true,
        'longform_notetweets_inline_media_enabled' => true,
        'responsive_web_enhance_cards_enabled' => false,
    ];

    private const LIST_FEATURES = [
        'android_graphql_skip_api_media_color_palette' => false,
        'blue_business_profile_image_shape_enabled' => false,
        'creator_subscriptions_subscription_count_enabled' => false,
        'creator_subscriptions_tweet_preview_api_enabled' => true,
        'freedom_of_speech_not_reach_fetch_enabled' => false,
        'graphql_is_translatable_rweb_tweet_is_translatable_enabled' => false,
        'hidden_profile_likes_enabled' => false,
        'highlights_tweets_tab_ui_enabled' => false,
        'interactive_text_enabled' => false,
        'longform_notetweets_consumption_enabled' => true,
        'longform_notetweets_inline_media_enabled' => false,
        'longform_notetweets_richtext_consumption_enabled' => true,
        'longform_notetweets_rich_text_read_enabled' => false,
        'responsive_web_edit_tweet_api_enabled' => false,
        'responsive_web_enhance_cards_enabled' => false,
        'responsive_web_graphql_exclude_directive_enabled' => true,
        'responsive_web_graphql_skip_user_profile_image_extensions_enabled' => false,
        'responsive_web_graphql_timeline_navigation_enabled' => false,
        'responsive_web_media_download_video_enabled' => false,
        'responsive_web_text_conversations_enabled' => false,
        'responsive_web_twitter_article_tweet_consumption_enabled' => false,
        'responsive_web_twitter_blue_verified_badge_is_enabled' => true,
        'rweb_lists_timeline_redesign_enabled' => true,
        'spaces_2022_h2_clipping' => true,
        'spaces_2022_h2_spaces_communities' => true,
        'standardized_nudges_misinfo' => false,
        'subscriptions_verification_info_enabled' => true,
        'subscriptions_verification_info_reason_enabled' => true,
        'subscriptions_verification_info_verified_since_enabled' => true,
        'super_follow_badge_privacy_enabled' => false,
        'super_follow_exclusive_tweet_notifications_enabled' => false,
        'super_follow_tweet_api_enabled' => false,
        'super_follow_user_api_enabled' => false,
        'tweet_awards_web_tipping_enabled' => false,
        'tweet_with_visibility_results_prefer_gql_limited_actions_policy_enabled' => false,
        'tweetypie_unmention_optimization_enabled' => false,
        'unified_cards_ad_metadata_container_dynamic_card_content_query_enabled' => false,
        'verified_phone_label_enabled' => false,
        'vibe_api_enabled' => false,
        'view_counts_everywhere_api_enabled' => false,
    ];

    private const NO_TIMELINE_LOGGED_IN =
        '登录态下仍取不到该账号时间线：请检查 auth_token/ct0 是否过期（在 X 订阅面板更新后重试）';
    private const NO_TIMELINE_GUEST =
        'X 没有向未登录访问提供该账号的时间线（可能仅登录后可见；可在 X 订阅面板填入 auth_token/ct0 登录态后重试）';
    private const NO_TWEETS_LOGGED_IN =
        '登录态下仍取不到该账号推文：auth_token/ct0 可能已过期（在 X 订阅面板更新，或用面板里的「校验」按钮确认），或该账号为受保护账号（仅关注者可见）';
    private const NO_TWEETS_GUEST =
        'X 没有向未登录访问提供该账号的推文（该账号可能仅登录后可见；可在 X 订阅面板填入 auth_token/ct0 登录态后重试）';

    private $cache;
    private $data;

    public function __construct($cache)
    {
        $this->cache = $cache;
        $data = $cache->get('twitter');
        $this->data = is_array($data) ? $data : [];
    }

    public static function isLoggedIn(): bool
    {
        return self::AUTH_TOKEN !== '' && self::CT0 !== '';
    }

    public function fetchUserTweets($screenName)
    {
        $this->markMode();
        $this->fetchGuestToken();
        $user = $this->retryOn403(function () use ($screenName) {
            return $this->fetchUserInfoByScreenName($screenName);
        });
        if ($user === null) {
            return (object) ['user_info' => [], 'tweets' => []];
        }
        $reply = $this->retryOn403(function () use ($user) {
            return $this->fetchUserTimeline($user->rest_id);
        });
        return (object) ['user_info' => $user, 'tweets' => $this->extractTweets($reply, false)];
    }

    public function fetchListTweets($query, $operation = '')
    {
        $this->markMode();
        $this->fetchGuestToken();
        if ($operation === 'By list') {
            $list = $this->retryOn403(function () use ($query) {
                return $this->fetchListInfoBySlug($query['screenName'], $query['listSlug']);
            });
            $id = $list->id_str ?? null;
        } elseif ($operation === 'By list ID') {
            $id = $query['listId'];
        } else {
            throw new \Exception('Unknown operation to make list tweets');
        }
        $reply = $this->retryOn403(function () use ($id) {
            return $this->request('/graphql/' . self::LIST_TIMELINE_ID . '/ListTimeline', [
                'variables' => self::jsonText(['rest_id' => $id, 'count' => 20]),
                'features' => self::jsonText(self::LIST_FEATURES),
            ], true);
        });
        $tweets = $this->extractTweets($reply, true);
        $userIds = [];
        foreach ($tweets as $tweet) {
            $userId = $tweet->core->user_result->result->rest_id ?? null;
            if ($userId !== null && !in_array($userId, $userIds, true)) {
                $userIds[] = $userId;
            }
        }
        return (object) ['userIds' => $userIds, 'tweets' => $tweets];
    }

    public function search($queryParams)
    {
        return $this->request('/1.1/search/tweets.json', $queryParams, true);
    }

    /*
     * OAuth 1.0 HMAC-SHA1 (RFC 5849) with an empty access token, as X's own
     * clients sign these requests. Public for the program's tests.
     */
    public static function oauthHeader(string $method, string $url, int $time, string $nonce): string
    {
        $parts = explode('?', $url, 2);
        $base = $parts[0];
        $oauth = [
            'oauth_version' => '1.0',
            'oauth_signature_method' => 'HMAC-SHA1',
            'oauth_consumer_key' => self::CONSUMER_KEY,
            'oauth_token' => '',
            'oauth_nonce' => $nonce,
            'oauth_timestamp' => (string) $time,
        ];
        $pairs = [];
        foreach ($oauth as $name => $value) {
            $pairs[] = [rawurlencode($name), rawurlencode($value)];
        }
        if (isset($parts[1]) && $parts[1] !== '') {
            foreach (explode('&', $parts[1]) as $item) {
                $kv = explode('=', $item, 2);
                $pairs[] = [
                    rawurlencode(urldecode($kv[0])),
                    rawurlencode(urldecode($kv[1] ?? '')),
                ];
            }
        }
        usort($pairs, function ($a, $b) {
            return strcmp($a[0], $b[0]) ?: strcmp($a[1], $b[1]);
        });
        $joined = implode('&', array_map(function ($p) {
            return $p[0] . '=' . $p[1];
        }, $pairs));
        $baseString = strtoupper($method) . '&' . rawurlencode($base) . '&' . rawurlencode($joined);
        $key = rawurlencode(self::CONSUMER_SECRET) . '&';
        $oauth['oauth_signature'] = base64_encode(hash_hmac('sha1', $baseString, $key, true));

        $fields = [];
        foreach (['oauth_version', 'oauth_token', 'oauth_nonce', 'oauth_timestamp',
                  'oauth_signature', 'oauth_consumer_key', 'oauth_signature_method'] as $name) {
            $value = $name === 'oauth_timestamp' ? $oauth[$name] : rawurlencode($oauth[$name]);
            $fields[] = rawurlencode($name) . '="' . $value . '"';
        }
        return 'OAuth realm="' . self::OAUTH_REALM . '", ' . implode(', ', $fields);
    }

    private function markMode()
    {
        if (self::isLoggedIn() && !headers_sent()) {
            header(self::MODE_HEADER . ': logged-in');
        }
    }

    private function saveCache()
    {
        $this->cache->set('twitter', $this->data);
    }

    private function fetchGuestToken()
    {
        if (self::isLoggedIn() || !empty($this->data['guest_token'])) {
            return;
        }
        $reply = $this->request('/1.1/guest/activate.json', [], false, true);
        $this->data['guest_token'] = $reply->guest_token ?? null;
        $this->saveCache();
    }

    // One retry with a fresh guest token when X answers 403.
    private function retryOn403(callable $call)
    {
        try {
            return $call();
        } catch (HttpException $e) {
            if ($e->getCode() !== 403) {
                throw $e;
            }
            unset($this->data['guest_token']);
            $this->fetchGuestToken();
            return $call();
        }
    }

    private function fetchUserInfoByScreenName($screenName)
    {
        if (isset($this->data[$screenName])) {
            return $this->data[$screenName];
        }
        $reply = $this->request('/graphql/' . self::UBSN_ID . '/UserByScreenName', [
            'variables' => self::jsonText(['screen_name' => $screenName, 'withHighlightedLabel' => true]),
        ]);
        $this->throwOnErrors($reply);
        $result = $reply->data->user->result ?? null;
        if (!is_object($result) || !isset($result->rest_id)) {
            return null;
        }
        if (!isset($result->legacy)) {
            $result->legacy = (object) [
                'screen_name' => $result->core->screen_name ?? $screenName,
                'name' => $result->core->name ?? $screenName,
                'profile_image_url_https' => $result->avatar->image_url ?? null,
                'pinned_tweet_ids_str' => [],
            ];
        }
        $this->data[$screenName] = $result;
        $this->saveCache();
        return $result;
    }

    private function fetchUserTimeline($userId)
    {
        return $this->request('/graphql/' . self::USERTWEETS_ID . '/UserTweets', [
            'variables' => self::jsonText([
                'userId' => $userId,
                'count' => 40,
                'includePromotedContent' => true,
                'withQuickPromoteEligibilityTweetFields' => true,
                'withVoice' => true,
                'withV2Timeline' => true,
            ]),
            'features' => self::jsonText(self::USER_TWEETS_FEATURES),
        ]);
    }

    private function fetchListInfoBySlug($screenName, $listSlug)
    {
        $key = $screenName . '-' . $listSlug;
        if (isset($this->data[$key])) {
            return $this->data[$key];
        }
        $reply = $this->request('/graphql/' . self::LIST_BY_SLUG_ID . '/ListBySlug', [
            'variables' => self::jsonText(['screenName' => $screenName, 'listSlug' => $listSlug]),
            'features' => self::jsonText(self::LIST_FEATURES),
        ]);
        $this->throwOnErrors($reply);
        $list = $reply->data->user_by_screen_name->list ?? null;
        $this->data[$key] = $list;
        $this->saveCache();
        return $list;
    }

    private function throwOnErrors($reply)
    {
        if (isset($reply->errors)) {
            $message = $reply->errors[0]->message ?? '';
            throwClientException('From twitter api: "' . $message . '"');
        }
    }

    private function extractTweets($reply, bool $isList): array
    {
        $result = null;
        $instructions = null;
        $isUser = false;
        if (isset($reply->data->user)) {
            $isUser = true;
            $result = $reply->data->user->result ?? null;
            $instructions = $result->timeline->timeline->instructions
                ?? $result->timeline_v2->timeline->instructions ?? null;
        } elseif (isset($reply->data->user_result)) {
            $isUser = true;
            $result = $reply->data->user_result->result->timeline_response ?? null;
            $instructions = $result->timeline->instructions ?? null;
        }
        if (is_object($result) && ($result->__typename ?? null) === 'UserUnavailable') {
            throw new \Exception('UserUnavailable');
        }
        if (isset($reply->data->list)) {
            $result = $reply->data->list->timeline_response ?? null;
            $instructions = $result->timeline->instructions ?? null;
        }
        if ($result === null && $instructions === null) {
            throw new \Exception('Unable to fetch user/list timeline');
        }
        $loggedIn = self::isLoggedIn();
        if ($isUser && (!is_array($instructions) || count($instructions) < 2)) {
            throw new \Exception($loggedIn ? self::NO_TIMELINE_LOGGED_IN : self::NO_TIMELINE_GUEST);
        }
        $entries = null;
        foreach ((array) $instructions as $instruction) {
            $type = $instruction->type ?? $instruction->__typename ?? null;
            if ($type === 'TimelineAddEntries') {
                $entries = $instruction->entries ?? [];
                break;
            }
        }
        if (empty($entries)) {
            throw new \Exception($loggedIn ? self::NO_TWEETS_LOGGED_IN : self::NO_TWEETS_GUEST);
        }
        $tweets = [];
        foreach ($entries as $entry) {
            $content = $entry->content ?? null;
            $entryType = $content->entryType ?? $content->__typename ?? null;
            if ($entryType !== 'TimelineTimelineItem') {
                continue;
            }
            if ($isList) {
                if (!isset($content->content->tweetResult->result->legacy)
                    || isset($content->content->tweetPromotedMetadata)) {
                    continue;
                }
                $tweet = $content->content->tweetResult->result;
                $tweet->user = $tweet->core->user_result->result ?? null;
            } else {
                if (!isset($content->itemContent->tweet_results->result)
                    || isset($content->itemContent->promotedMetadata)) {
                    continue;
                }
                $tweet = $content->itemContent->tweet_results->result;
                $tweet->user = $tweet->core->user_results->result ?? null;
            }
            $tweets[] = $tweet;
        }
        return $tweets;
    }

    private function headers(bool $signed, string $url): array
    {
        $headers = [];
        if ($signed) {
            $headers[] = 'authorization: ' . self::oauthHeader('GET', $url, time(), bin2hex(random_bytes(16)));
        } else {
            $headers[] = 'authorization: Bearer ' . self::BEARER_TOKEN;
            if (!self::isLoggedIn() && !empty($this->data['guest_token'])) {
                $headers[] = 'x-guest-token: ' . $this->data['guest_token'];
            }
        }
        if (self::isLoggedIn()) {
            $headers[] = 'cookie: auth_token=' . self::AUTH_TOKEN . '; ct0=' . self::CT0;
            $headers[] = 'x-csrf-token: ' . self::CT0;
        }
        return $headers;
    }

    private function request(string $path, array $params, bool $signed = false, bool $post = false)
    {
        $url = 'https://' . self::API_HOST . $path;
        if ($params) {
            $url .= '?' . http_build_query($params);
        }
        $opts = [];
        if (self::PROXY !== '') {
            $opts[CURLOPT_PROXY] = self::PROXY;
        }
        if ($post) {
            $opts[CURLOPT_POST] = 1;
        }
        return Json::decode(getContents($url, $this->headers($signed, $url), $opts), false);
    }

    // JSON text as X's web client sends it; http_build_query form-encodes it.
    private static function jsonText($value): string
    {
        return json_encode($value, JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE);
    }
}
